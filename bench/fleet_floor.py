#!/usr/bin/env python3
"""fleet_floor.py GROUP PORT IFACE

One bare receiving pipeline of the same elements as a unit's channel (udpsrc, jitter buffer,
PCMU depayloader and decoder, convert, resample, volume, a clocked fakesink), for the floor of
bench_fleet.sh. Prints "ready", then "first_packet_us N" (when the source took the first
packet in) and, once the sink plays, "first_sample_us N" (its render instant), both taken as
the unit's pipeline host takes them, and ends one second after the last packet.
"""
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstBase", "1.0")
from gi.repository import GLib, Gst, GstBase  # noqa: E402, F401


def wall_us(clock, at):
    """CLOCK's time AT in microseconds since 1970, read in the narrowest of three pairs."""
    best = None
    for _ in range(3):
        before = time.time_ns()
        now = clock.get_time()
        after = time.time_ns()
        if best is None or after - before < best[0]:
            best = (after - before, before + (after - before) // 2 - now)
    return (at + best[1]) // 1000


def main(group, port, iface):
    Gst.init(None)
    pipe = Gst.parse_launch(
        "udpsrc name=src address=%s port=%s multicast-iface=%s auto-multicast=true "
        "socket-timestamp=realtime caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,channels=1,"
        "payload=0 ! rtpjitterbuffer name=jb latency=100 ! rtppcmudepay ! mulawdec ! "
        "audioconvert ! audioresample ! volume volume=1.0 ! fakesink name=sink sync=true"
        % (group, port, iface))
    pipe.get_by_name("jb").set_property("faststart-min-packets", 1)
    src = pipe.get_by_name("src")
    sink = pipe.get_by_name("sink")
    state = {"running": None, "placed": False, "last": 0.0}
    loop = GLib.MainLoop()

    def on_packet(_pad, info):
        if not state["last"]:
            buf = info.get_buffer()
            print("first_packet_us %d" % wall_us(src.get_clock(), buf.dts + src.get_base_time()),
                  flush=True)
        state["last"] = time.monotonic()
        return Gst.PadProbeReturn.OK

    # The sink's latency is settled only once it plays, after the first buffer came.
    def place():
        if (state["placed"] or state["running"] is None or
                sink.current_state != Gst.State.PLAYING or
                sink.pending_state != Gst.State.VOID_PENDING):
            return
        state["placed"] = True
        due = (state["running"] + sink.get_ts_offset() + sink.get_base_time() +
               sink.get_latency() + sink.get_render_delay())
        print("first_sample_us %d" % wall_us(sink.get_clock(), due), flush=True)

    def on_sample(pad, info):
        if state["running"] is None:
            buf = info.get_buffer()
            event = pad.get_sticky_event(Gst.EventType.SEGMENT, 0)
            state["running"] = event.parse_segment().to_running_time(Gst.Format.TIME, buf.pts)
        place()
        return Gst.PadProbeReturn.OK

    def check():
        place()
        if state["last"] and time.monotonic() - state["last"] > 1.0:
            loop.quit()
            return False
        return True

    src.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_packet)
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
