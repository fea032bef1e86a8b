#!/usr/bin/env python3
"""fleet_floor.py GROUP PORT IFACE

One bare receiving pipeline of the same elements as a unit's channel (udpsrc, jitter buffer,
PCMU depayloader and decoder, convert, resample, volume, a clocked fakesink), for the floor of
bench_fleet.sh. Prints "ready", then, once the first sample of a stream is rendered,
"first_sample_us N" (the sink's render instant, taken as the unit's pipeline host takes it),
and ends one second after the last packet.
"""
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstBase", "1.0")
from gi.repository import GLib, Gst, GstBase  # noqa: E402, F401


def main(group, port, iface):
    Gst.init(None)
    pipe = Gst.parse_launch(
        "udpsrc name=src address=%s port=%s multicast-iface=%s auto-multicast=true "
        "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,channels=1,"
        "payload=0 ! rtpjitterbuffer name=jb latency=100 ! rtppcmudepay ! mulawdec ! "
        "audioconvert ! audioresample ! volume volume=1.0 ! fakesink name=sink sync=true"
        % (group, port, iface))
    pipe.get_by_name("jb").set_property("faststart-min-packets", 1)
    sink = pipe.get_by_name("sink")
    state = {"first": 0, "last": 0.0}
    loop = GLib.MainLoop()

    def on_packet(_pad, _info):
        state["last"] = time.monotonic()
        return Gst.PadProbeReturn.OK

    def on_sample(pad, info):
        if state["first"]:
            return Gst.PadProbeReturn.OK
        now_us = time.time_ns() // 1000
        at = now_us
        buf = info.get_buffer()
        clock = sink.get_clock()
        event = pad.get_sticky_event(Gst.EventType.SEGMENT, 0)
        if clock is not None and event is not None and buf.pts != Gst.CLOCK_TIME_NONE:
            running = event.parse_segment().to_running_time(Gst.Format.TIME, buf.pts)
            due = running + sink.get_base_time() + sink.get_latency() + sink.get_render_delay()
            at = now_us + (due - clock.get_time()) // 1000
        state["first"] = at
        print("first_sample_us %d" % at, flush=True)
        return Gst.PadProbeReturn.OK

    def check():
        if state["last"] and time.monotonic() - state["last"] > 1.0:
            loop.quit()
            return False
        return True

    pipe.get_by_name("src").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_packet)
    sink.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, on_sample)
    pipe.set_state(Gst.State.PLAYING)
    pipe.get_state(5 * Gst.SECOND)
    print("ready", flush=True)
    GLib.timeout_add(100, check)
    loop.run()
    pipe.set_state(Gst.State.NULL)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
