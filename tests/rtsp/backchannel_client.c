/* backchannel_client URL USER PASSWORD FREQ
 *
 * An ONVIF client that opens URL with the audio back channel and sends a FREQ Hz PCMU tone
 * into it until it is interrupted; the unit's own audio is received and discarded. Prints
 * "sending" once the first tone packet went out. */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>

/* State shared by the callbacks. src, sender and loop are set in main before the loop runs.
   stream_id stays -1 until on_select finds the back channel, and until then on_sample drops its
   packets. */
static GMainLoop* loop;
static GstElement* src;
static GstElement* sender;
static gint stream_id = -1;
static gboolean announced;

static GstFlowReturn on_sample(GstAppSink* sink, gpointer data)
{
    (void)data;
    /* A null sample means the tone pipeline is at its end or has been stopped. */
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    GstFlowReturn ret = GST_FLOW_OK;
    if (stream_id >= 0) {
        /* This GStreamer's rtspsrc takes the sample over. */
        g_signal_emit_by_name(src, "push-backchannel-sample", stream_id, sample, &ret);
        /* Cleared so that the unref below releases only samples that were not pushed. */
        sample = NULL;
        if (!announced) {
            announced = TRUE;
            printf("sending\n");
            /* Into a pipe stdout is block buffered, so a waiting parent would not see the line
               without the flush. */
            fflush(stdout);
        }
    }
    if (sample)
        gst_sample_unref(sample);
    return GST_FLOW_OK;
}

static gboolean on_select(GstElement* s, guint num, GstCaps* caps, gpointer data)
{
    (void)s;
    (void)data;
    GstStructure* st = gst_caps_get_structure(caps, 0);
    /* The back channel is the stream the client sends on. Its number is what the push signal needs
       later. */
    if (gst_structure_has_field(st, "a-sendonly"))
        stream_id = (gint)num;
    return TRUE;
}

static gboolean on_bus(GstBus* bus, GstMessage* msg, gpointer data)
{
    (void)bus;
    GstElement* recv = data;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* err = NULL;
        gst_message_parse_error(msg, &err, NULL);
        printf("error: %s\n", err ? err->message : "?");
        fflush(stdout);
        g_clear_error(&err);
        g_main_loop_quit(loop);
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_STATE_CHANGED &&
               GST_MESSAGE_SRC(msg) == GST_OBJECT(recv)) {
        GstState now;
        gst_message_parse_state_changed(msg, NULL, &now, NULL);
        /* State messages come from each element inside recv too. The tone starts only once the
           whole receiving pipeline plays. */
        if (now == GST_STATE_PLAYING)
            gst_element_set_state(sender, GST_STATE_PLAYING);
    }
    return TRUE;
}

static gboolean on_signal(gpointer data)
{
    (void)data;
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s URL USER PASSWORD FREQ\n", argv[0]);
        return 2;
    }
    gst_init(NULL, NULL);
    GstElement* recv =
        gst_parse_launch("rtspsrc name=src backchannel=onvif latency=100 ! fakesink", NULL);
    gchar* desc = g_strdup_printf(
        "audiotestsrc is-live=true wave=sine volume=0.5 freq=%d ! audioconvert ! audioresample "
        "! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay ! appsink name=out "
        "emit-signals=true sync=false",
        atoi(argv[4]));
    sender = gst_parse_launch(desc, NULL);
    g_free(desc);
    if (!recv || !sender)
        return 1;
    src = gst_bin_get_by_name(GST_BIN(recv), "src");
    g_object_set(src, "location", argv[1], "user-id", argv[2], "user-pw", argv[3], NULL);
    /* Connected before PLAYING, because the streams are selected while the session is being set
       up. */
    g_signal_connect(src, "select-stream", G_CALLBACK(on_select), NULL);
    GstElement* out = gst_bin_get_by_name(GST_BIN(sender), "out");
    g_signal_connect(out, "new-sample", G_CALLBACK(on_sample), NULL);
    gst_object_unref(out);
    loop = g_main_loop_new(NULL, FALSE);
    GstBus* bus = gst_element_get_bus(recv);
    gst_bus_add_watch(bus, on_bus, recv);
    gst_object_unref(bus);
    g_unix_signal_add(SIGINT, on_signal, NULL);
    g_unix_signal_add(SIGTERM, on_signal, NULL);
    gst_element_set_state(recv, GST_STATE_PLAYING);
    g_main_loop_run(loop);
    /* The sender stops first. This ends the thread that runs on_sample, so src is no longer used
       when it is released below. The reference from gst_bin_get_by_name keeps src valid until
       then. */
    gst_element_set_state(sender, GST_STATE_NULL);
    gst_element_set_state(recv, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sender);
    gst_object_unref(recv);
    g_main_loop_unref(loop);
    return 0;
}
