// The journal writer against real files: the record's fixed layout and numbers, rotation with
// several writers at once, and the console's reader taking what the writer wrote.
#include "common/cmn_journal.h"
#include "testkit/harness.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// mkdtemp fills in the six X's in place, so the template has to be a writable array. A failure
// comes back as an empty string.
std::string TempDir()
{
    char tmpl[] = "/tmp/journal-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

// A file that cannot be opened reads as no records, which is how a folder that has not rotated yet
// matches an empty `older` list.
std::vector<cmn_journal_rec_s> ReadFile(const std::string& path)
{
    std::vector<cmn_journal_rec_s> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    cmn_journal_rec_s r;
    // fread counts whole records, so a fragment at the end of the file is dropped rather than
    // returned half filled.
    while (std::fread(&r, sizeof r, 1, f) == 1)
        out.push_back(r);
    std::fclose(f);
    return out;
}

std::vector<int> Values(const std::vector<cmn_journal_rec_s>& recs)
{
    std::vector<int> out;
    for (const auto& r : recs)
        out.push_back(r.value);
    return out;
}

// The sequence number travels in `value`, so Values can turn a file back into the order of its
// writes.
cmn_journal_rec_s Numbered(int n)
{
    cmn_journal_rec_s r = CmnJournalRecord(CMN_JOURNAL_PAGE_START);
    r.value = n;
    return r;
}

TEST(Journal, NumbersAndLayoutAreFixedForReadersElsewhere)
{
    EXPECT_EQ(CMN_JOURNAL_MAGIC, 0x4A4C4551u);
    // The magic is compared byte by byte as it lies in memory: on a little-endian machine
    // 0x4A4C4551 is stored as 51 45 4C 4A, which spells QELJ.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&CMN_JOURNAL_MAGIC), 4), "QELJ");
    EXPECT_EQ(sizeof(cmn_journal_rec_s), 64u);
    // Size and offsets are pinned because a reader in another language finds fields by position;
    // reordering or widening a field ahead of these two would shift them.
    EXPECT_EQ(offsetof(cmn_journal_rec_s, by), 22u);
    EXPECT_EQ(offsetof(cmn_journal_rec_s, by_id), 28u);
    // Kinds, sources, reasons and origins are separate number ranges held as plain ints, so a
    // number may recur: 4 is a waiting page, a pattern source and the console origin. New entries
    // need fresh numbers within their own range, as files already written keep the old ones.
    const std::vector<std::pair<int, int>> kinds = {
        {CMN_JOURNAL_PAGE_START, 1},       {CMN_JOURNAL_PAGE_END, 2},
        {CMN_JOURNAL_PAGE_PREEMPTED, 3},   {CMN_JOURNAL_PAGE_WAIT, 4},
        {CMN_JOURNAL_PAGE_REFUSED, 5},     {CMN_JOURNAL_CALL_IN, 10},
        {CMN_JOURNAL_CALL_OUT, 11},        {CMN_JOURNAL_CALL_END, 12},
        {CMN_JOURNAL_CALL_REFUSED, 13},    {CMN_JOURNAL_REGISTRATION, 20},
        {CMN_JOURNAL_DAEMON_ENDED, 30},    {CMN_JOURNAL_APP_RESTART, 31},
        {CMN_JOURNAL_APP_DOWN, 32},        {CMN_JOURNAL_APP_UP, 33},
        {CMN_JOURNAL_SETTINGS_SAVED, 40},  {CMN_JOURNAL_LOGIN, 41},
        {CMN_JOURNAL_LOGIN_FAILED, 42},    {CMN_JOURNAL_UNIT_RESTART, 43},
        {CMN_JOURNAL_FACTORY_RESET, 44},   {CMN_JOURNAL_SETTINGS_RESTORED, 45},
        {CMN_JOURNAL_SOURCE_MULTICAST, 3}, {CMN_JOURNAL_SOURCE_PATTERN, 4},
        {CMN_JOURNAL_REASON_PREEMPTED, 6}, {CMN_JOURNAL_REASON_SIGNALLED, 8},
        {CMN_JOURNAL_ORIGIN_CONSOLE, 4},
    };
    for (const auto& [got, want] : kinds)
        EXPECT_EQ(got, want);
    EXPECT_EQ(CMN_JOURNAL_REASON_NOT_PLACED, 9);
}

TEST(Journal, FilesRotateAtTheirBoundKeepingTheNewestInOrder)
{
    struct Case {
        std::size_t fileRecords;
        int writes;
        std::vector<int> older, current;
    };
    // A full file is rotated by the write that no longer fits, not by the one that fills it: four
    // writes at a bound of 4 leave no events.1, the fifth makes it. With ten writes, 4 moves 0 to
    // 3 aside, then 8 replaces those with 4 to 7, leaving 8 and 9 current.
    const std::vector<Case> cases = {
        {4, 3, {}, {0, 1, 2}},         {4, 4, {}, {0, 1, 2, 3}}, {4, 5, {0, 1, 2, 3}, {4}},
        {4, 10, {4, 5, 6, 7}, {8, 9}}, {1, 3, {1}, {2}},
    };
    for (const Case& c : cases) {
        std::string dir = TempDir();
        ASSERT_FALSE(dir.empty());
        // Each case gets a folder of its own, so no records carry over from the case before.
        cmn::JournalWriter w(dir.c_str(), c.fileRecords);
        for (int i = 0; i < c.writes; ++i)
            ASSERT_EQ(w.Write(Numbered(i)), 0);
        EXPECT_EQ(Values(ReadFile(dir + "/events.1")), c.older) << c.fileRecords << "/" << c.writes;
        EXPECT_EQ(Values(ReadFile(dir + "/events")), c.current) << c.fileRecords << "/" << c.writes;
    }
}

TEST(Journal, WritersSharingTheFilesNeverWriteIntoAReplacedOne)
{
    std::string dir = TempDir();
    cmn::JournalWriter a(dir.c_str(), 4), b(dir.c_str(), 4);
    // b's file is rotated away by a twice over; its records still land in the current file.
    std::vector<int> written;
    for (int i = 0; i < 20; ++i) {
        // Writer b takes 0, 3, 6 and so on, and a takes the two between. After a rotates on record
        // 4, b's next write is 6, when the file it last wrote to has already been renamed.
        cmn::JournalWriter& w = (i % 3 == 0) ? b : a;
        ASSERT_EQ(w.Write(Numbered(i)), 0);
        written.push_back(i);
    }
    std::vector<int> kept = Values(ReadFile(dir + "/events.1"));
    std::vector<int> current = Values(ReadFile(dir + "/events"));
    kept.insert(kept.end(), current.begin(), current.end());
    ASSERT_LE(current.size(), 4u);
    // Without this check two empty files would match an empty tail and the comparison below would
    // prove nothing.
    ASSERT_FALSE(kept.empty());
    // What is kept is the newest run of what was written, in order, with no gap.
    std::vector<int> tail(written.end() - static_cast<long>(kept.size()), written.end());
    EXPECT_EQ(kept, tail);
}

TEST(Journal, AFolderThatCannotBeMadeFailsTheWriteAndNothingElse)
{
    std::string dir = TempDir();
    std::string blocker = dir + "/file";
    int fd = open(blocker.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // The parent of the wanted folder is a regular file, so the folder cannot be created whatever
    // rights the test runs with.
    cmn::JournalWriter w((blocker + "/journal").c_str(), 4);
    EXPECT_EQ(w.Write(Numbered(1)), -1);
    // A planted link is not followed.
    std::string linked = TempDir();
    ASSERT_EQ(symlink(blocker.c_str(), (linked + "/events").c_str()), 0);
    cmn::JournalWriter l(linked.c_str(), 4);
    EXPECT_EQ(l.Write(Numbered(1)), -1);
    struct stat st {
    };
    // The link's target must still be empty: a write that followed the link would have left a
    // record in it.
    ASSERT_EQ(stat(blocker.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST(Journal, TheConsoleReadsWhatTheDaemonsWroteAndSkipsACutRecord)
{
    ASSERT_TRUE(harness::InSandbox()) << "run through tools/unit";
    std::string dir = TempDir();
    // CmnJournalWrite takes no folder argument, so the variable has to be set before the first
    // write for the records to land in the temporary folder.
    ASSERT_EQ(setenv(CMN_JOURNAL_DIR_ENV, dir.c_str(), 1), 0);
    CmnJournalSetOrigin(CMN_JOURNAL_ORIGIN_ARBITER);

    cmn_journal_rec_s pre = CmnJournalRecord(CMN_JOURNAL_PAGE_PREEMPTED);
    pre.source = CMN_JOURNAL_SOURCE_MULTICAST;
    pre.id = 1;
    pre.by = CMN_JOURNAL_SOURCE_PATTERN;
    pre.by_id = 7;
    pre.reason = CMN_JOURNAL_REASON_PREEMPTED;
    pre.value = 1;
    ASSERT_EQ(CmnJournalWrite(pre), 0);
    // A write cut short (a full disk, a power cut) leaves part of a record behind.
    {
        // There is no O_CREAT here, so the open also proves that the write above created the file
        // in this folder.
        int fd = open((dir + "/events").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        // 23 of 64 bytes end the fragment just past offset 22, so it starts with a valid magic and
        // kind yet is no usable record.
        ASSERT_EQ(write(fd, &pre, 23), 23);
        close(fd);
    }
    cmn_journal_rec_s reg = CmnJournalRecord(CMN_JOURNAL_REGISTRATION);
    reg.source = CMN_JOURNAL_SOURCE_SIP;
    reg.value = 3;
    CmnJournalSetText(&reg, "a-text-longer-than-the-field-holds");
    // This whole record follows the fragment and must still be read, so a cut write costs no more
    // than itself.
    ASSERT_EQ(CmnJournalWrite(reg), 0);

    std::string out =
        harness::RunShell("cd /home/root/QEL_R8KM/Webserver && QEL_JOURNAL_DIR=" + dir +
                          " python3 -c 'from console import journal\n"
                          "for r in journal.read(): print(r[\"kind_text\"], \"|\", r[\"what\"], "
                          "\"|\", r[\"origin_text\"], \"|\", r[\"pid\"])'")
            .out;
    std::string pid = std::to_string(getpid());
    // The fragment adds no line of its own. The account text comes back as the first 27 of its 34
    // characters, cut without an error.
    EXPECT_EQ(out, "page preempted | multicast channel 1, preempted, by pattern 7, now waiting | "
                   "arbiter | " +
                       pid +
                       "\n"
                       "registration | broadcast account a-text-longer-than-the-fiel: registered "
                       "| arbiter | " +
                       pid + "\n");
}

} // namespace
