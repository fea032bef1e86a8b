// The player's pure pieces: address check, codec table, pid-file and volume-file readers.
#include "rtp_control/rtp_play.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <gtest/gtest.h>

namespace
{

// Writes exactly the given bytes, with no newline added, so a case can end in an unterminated
// line. The caller must unlink the returned path. Failures use EXPECT because ASSERT cannot be
// used in a function that returns a value.
std::string TempFile(const std::string& content)
{
    char name[] = "/tmp/rtp_units.XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return name;
}

TEST(PlayerUnits, DottedAddressCheck)
{
    struct Case {
        const char* text;
        bool ok;
    };
    // The whole string must match: a trailing space, dot or extra text fails it. "239.0.1.0001" is
    // refused for its four digits, although the value is only 1.
    const Case cases[] = {
        {"239.0.1.1", true},       {"0.0.0.0", true},
        {"255.255.255.255", true}, {"", false},
        {"239.0.1", false},        {"239.0.1.1.", false},
        {"239.0.1.256", false},    {"239.0.1.1 ", false},
        {" 239.0.1.1", false},     {"239.0.1.1;id", false},
        {"239.0.1.0001", false},   {"239..1.1", false},
        {"-1.0.0.0", false},       {"239.0.1.1 -j ACCEPT", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RtpIsDottedIPv4(c.text), c.ok) << '"' << c.text << '"';
    EXPECT_FALSE(RtpIsDottedIPv4(nullptr));
}

TEST(PlayerUnits, CodecTable)
{
    struct Case {
        int payload;
        int rc;
        codecname name;
        int channels;
    };
    const Case cases[] = {
        {0, 0, PCMU, 1},       {8, 0, PCMA, 1},        {9, 0, G722, 1},
        {10, 0, L16_PT10, 2},  {11, 0, L16_PT11, 1},   {96, 0, L16_DYNAMIC, 1},
        {3, 1, CODEC_NONE, 0}, {-1, 1, CODEC_NONE, 0},
    };
    for (const Case& c : cases) {
        // The seed values are the ones expected for a refused payload, so the rows for 3 and -1
        // hold whether the call leaves name and channels alone or sets them to none.
        rtpcodec codec{PT0_PCMU, CODEC_NONE, 0, 0};
        EXPECT_EQ(initRtpcodec(&codec, c.payload), c.rc) << c.payload;
        EXPECT_EQ(codec.cname, c.name) << c.payload;
        EXPECT_EQ(codec.channel, c.channels) << c.payload;
    }
}

TEST(PlayerUnits, PidFileLastLineWins)
{
    struct Case {
        const char* content;
        int pid;
    };
    // A bad last line gives -1 with no fallback to an earlier good one: "12\nabc\n" is not 12.
    // Zero, negative numbers, trailing text and values too large for an int also give -1.
    const Case cases[] = {
        {"123\n", 123}, {"12\n345\n", 345},    {"12\n345", 345},
        {"", -1},       {"12\nabc\n", -1},     {"0\n", -1},
        {"-5\n", -1},   {"99999999999\n", -1}, {"42 extra\n", -1},
    };
    for (const Case& c : cases) {
        std::string path = TempFile(c.content);
        EXPECT_EQ(getpid_file(path.c_str()), c.pid) << '"' << c.content << '"';
        unlink(path.c_str());
    }
    EXPECT_EQ(getpid_file("/nonexistent/pid_send.txt"), -1);
}

TEST(PlayerUnits, MulticastVolumeFileIsClampedAndTheLastLineWins)
{
    struct Case {
        const char* content;
        double volume;
    };
    // The number in the file is ten times the volume, limited to 0.0 to 10.0: 20 gives 2.0, while
    // 150 would give 15.0 and is cut to 10.0.
    const Case cases[] = {{"150\n", 10.0}, {"-5\n", 0.0}, {"20\n", 2.0}, {"30\n70\n", 7.0}};
    for (const Case& c : cases) {
        std::string path = TempFile(c.content);
        EXPECT_DOUBLE_EQ(RtpReadMulticastVolume(path.c_str()), c.volume) << c.content;
        unlink(path.c_str());
    }
    EXPECT_DOUBLE_EQ(RtpReadMulticastVolume("/nonexistent/volume.conf"), 2.0);
}

TEST(PlayerUnits, GainOfDecibels)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lf", RtpGainOfDb(0));
    EXPECT_STREQ(text, "1.000000");
    // Decibels are turned into an amplitude factor, 10^(dB/20), so -6 gives 0.501187.
    std::snprintf(text, sizeof text, "%lf", RtpGainOfDb(-6));
    EXPECT_STREQ(text, "0.501187");
}

TEST(PlayerUnits, OnlyTheFirstBeepHasASound)
{
    // The buffer starts non-empty so that the second call's empty result shows it was really
    // cleared; both calls return 0.
    char file[64] = "x";
    EXPECT_EQ(getBeepFilename("Beep1", file, sizeof file), 0);
    EXPECT_STREQ(file, "sign0042_chime_up4scale.wav");
    EXPECT_EQ(getBeepFilename("Beep2", file, sizeof file), 0);
    EXPECT_STREQ(file, "");
}

} // namespace
