#!/usr/bin/python3
"""bare_rtsp_server.py STREAMD PORT

The floor of the RTSP latency benchmark: gst-rtsp-server serving streamd's own pipeline,
back channel and digest login on PORT, always permitted, with no agent and no arbiter.
"""
import importlib.machinery
import importlib.util
import os
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer as S  # noqa: E402


def load_streamd(path):
    # The launcher only imports the module beside it; the pipeline and the account reader live there.
    if not path.endswith(".py"):
        path = os.path.join(os.path.dirname(os.path.realpath(path)), "streamd.py")
    sys.path.insert(0, os.path.dirname(path))
    loader = importlib.machinery.SourceFileLoader("streamd", path)
    module_info = importlib.util.spec_from_loader("streamd", loader)
    mod = importlib.util.module_from_spec(module_info)
    loader.exec_module(mod)
    return mod


def main():
    sd = load_streamd(sys.argv[1])
    port = int(sys.argv[2])
    Gst.init(None)
    server = S.RTSPOnvifServer.new()
    server.set_service(str(port))
    auth = S.RTSPAuth()
    token = S.RTSPToken()
    token.set_string("media.factory.role", "user")
    user, realm, _ = sd.read_account()
    auth.set_realm(realm)
    auth.parse_htdigest(sd.ACCOUNT, token)
    auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    server.set_auth(auth)
    factory = S.RTSPOnvifMediaFactory()
    factory.set_launch(sd.stream_launch(0).replace("mute=true", "mute=false"))
    factory.set_backchannel_launch(sd.backchannel_launch())
    factory.set_media_gtype(S.RTSPOnvifMedia.__gtype__)
    factory.set_shared(False)
    factory.set_stop_on_disconnect(True)
    factory.add_role_from_structure(Gst.Structure.new_from_string(
        "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
    server.get_mount_points().add_factory(sd.MOUNT, factory)
    server.attach(None)
    print("bare server on port %d" % port, flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
