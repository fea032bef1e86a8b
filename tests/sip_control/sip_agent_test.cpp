// The agent's main thread and state machine against the real queues, semaphores, segment
// and settings modules, with the stand-in telephony thread on the other side of the rings.
#include "tests/sip_control/sip_agent_fixture.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>

using namespace siptest;

namespace
{

// The SIP settings have to be written before the agent starts, because Start already checks the
// registration reports built from them. The test then reads the shared record while the agent
// runs, ends the agent itself instead of leaving that to TearDown, and looks for leftover names
// once the process has gone.
TEST_F(AgentTest, StartsAnnouncesTheAccountsAndEndsWithoutLeavingNames)
{
    SipSettings({{"act", "1"},
                 {"userid", "\"talk1\""},
                 {"callpass", "\"s3cret-call\""},
                 {"authid", "\"auth1\""}});
    Start();
    // Start stores the reports in the order it expects them, so index 0 is the broadcast account
    // and index 1 the talk account.
    EXPECT_STREQ(regInfo_[0].sipAccount, "") << "no broadcast account before a server info";
    EXPECT_STREQ(regInfo_[1].sipAccount, "talk1");

    // The record holds passwords: owner only.
    struct stat st {
    };
    ASSERT_EQ(stat("/dev/shm/shm_sip_ctrl", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The record is read through its shared memory name, so this must come before the EXIT
    // message: the name is expected to be gone afterwards.
    EXPECT_STREQ(Record().sServerInfo.cPasswordCall, "s3cret-call");

    ASSERT_EQ(Post(SIP_QUE_NAME, MakeMsg(SIP_MSG_KIND_EXIT)), 0);
    ASSERT_TRUE(WaitCommand(SIP_CTRL_EVENT_NOTIFY_EXIT, 1));
    auto rc = agent_->WaitExit(5000ms);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0);
    // The log is read a little behind the process, so even after the exit code is known these
    // lines are waited for rather than looked up once.
    EXPECT_TRUE(agent_->WaitLine("FAKE thread end"));
    EXPECT_TRUE(agent_->WaitLine("SIP_CTRL：process end"));
    for (const char* gone :
         {"/dev/shm/shm_sip_ctrl", "/dev/shm/sem.SIP_SEM_Shmem_control", "/dev/mqueue/SIP_IFRecv"})
        EXPECT_FALSE(FileExists(gone)) << gone;
    EXPECT_FALSE(AnyLineHas("s3cret-call")) << "a password reached the log";
}

// One agent is led through two calls in a row: the first is accepted and then ended by the other
// side, the second is refused while the stack reports a failure. Each part relies on the state the
// part before it left, which is why STANDBY is checked between them.
TEST_F(AgentTest, AnIncomingCallIsAnnouncedAnsweredAndItsEndReported)
{
    Start();
    Fake(FAKE_CTRL_FLAG, PRICTL_SIP_FLAG_BROADCAST);
    // The caller's account is remote text: logged as text, without its control characters.
    Fake(FAKE_CTRL_CALLER, 0, std::string("1001\n%s%n\x1b[2J"));
    Fake(FAKE_CTRL_STATUS, SIP_CALL_STATUS_RINGING); // carried, but no event
    Fake(FAKE_CTRL_STATUS, SIP_CALL_STATUS_INVITE);
    int flag = -1;
    EXPECT_EQ(Notified(2000ms, &flag), PRICTL_SIP_STAT_INVITE);
    EXPECT_EQ(flag, PRICTL_SIP_FLAG_BROADCAST);
    // The newline and the escape character each become one question mark, while %s%n stays as it
    // was: had the text been used as a format string, it would not come out unchanged.
    EXPECT_TRUE(agent_->WaitLine("PRICTL_SIP_STAT_INVITE OUT(1001?%s%n?[2J)"));

    ASSERT_EQ(SipPriCtlReception(SIP_CTRL_COMMAND_OK), 0);
    ASSERT_TRUE(WaitCommand(SIP_CTRL_EVENT_NOTIFY_OK, 1));
    EXPECT_EQ(Answered(), PRICTL_STATUS_OK) << "the accept's result goes back to the arbiter";
    // Accepting the call already moved the machine from INCOMING to TALKING, so the later
    // CONNECTED status has no change to announce.
    Fake(FAKE_CTRL_STATUS, SIP_CALL_STATUS_CONNECTED);
    EXPECT_EQ(Notified(300ms), kNone) << "already TALKING";
    Fake(FAKE_CTRL_STATUS, SIP_CALL_STATUS_TERMINATED);
    EXPECT_EQ(Notified(), PRICTL_SIP_STAT_TERMINATE);
    EXPECT_TRUE(StateIs("STANDBY(0)")) << LastState();

    // The display status is logged once and cleared.
    Fake(FAKE_CTRL_DISPLAY, SIP_DISPLAY_STATUS_DECLINED);
    ASSERT_TRUE(agent_->WaitLine("DISPLAY DECLINED Received"));
    // A display value that stayed set would be logged again, so the wait for a second line has to
    // run out.
    EXPECT_FALSE(WaitCount("DISPLAY DECLINED Received", 2, 300ms));

    // A command the stack fails is answered NG.
    Fake(FAKE_CTRL_RESULT, SIP_CTRL_EVENT_NOTIFY_BUSY, 1);
    Fake(FAKE_CTRL_STATUS, SIP_CALL_STATUS_INVITE);
    EXPECT_EQ(Notified(), PRICTL_SIP_STAT_INVITE);
    ASSERT_EQ(SipPriCtlReception(SIP_CTRL_COMMAND_BUSY), 0);
    ASSERT_TRUE(WaitCommand(SIP_CTRL_EVENT_NOTIFY_BUSY, 1));
    EXPECT_EQ(Answered(), PRICTL_STATUS_NG);
    // The failed command is reported but does not hold the state back: the machine is in STANDBY
    // just as after a successful refusal.
    EXPECT_TRUE(StateIs("STANDBY(0)")) << LastState();
}

// One row of the state table: the state to force, the event to inject in it, and everything that
// should be seen from outside as a result.
struct Cell {
    int state;
    int event;
    int notify;  // PRICTL_SIP_STAT or kNone
    int answer;  // PRICTL_STATUS_OK/_NG or kNone (also the answer to a queued command)
    // The queued command can differ from the injected event: BUSY queues 2 in INCOMING, but 4 in
    // TALKING, the same number BYE queues there.
    int command; // queued for the thread, 0 for none
    // Compared with the text the agent logs after "SIP_ST_ = ", number included. The disabled
    // state is logged without a name, hence "(5)".
    const char* end;
};

TEST_F(AgentTest, EachCellAnswersNotifiesAndQueuesAsItShould)
{
    constexpr int NG = PRICTL_STATUS_NG, OK = PRICTL_STATUS_OK;
    const Cell cells[] = {
        {SIP_ST_STANDBY, SIP_CTRL_EVENT_NOTIFY_BUSY, kNone, NG, 0, "STANDBY(0)"},
        {SIP_ST_INCOMING, SIP_CTRL_EVENT_NOTIFY_BUSY, kNone, OK, 2, "STANDBY(0)"},
        // Refusing a live call ends it, and its end is still reported from ENDTALK.
        {SIP_ST_TALKING, SIP_CTRL_EVENT_NOTIFY_BUSY, kNone, OK, 4, "ENDTALK(4)"},
        {SIP_ST_CALLOUT, SIP_CTRL_EVENT_NOTIFY_BUSY, kNone, OK, 4, "ENDTALK(4)"},
        {SIP_ST_STANDBY, SIP_CTRL_EVENT_NOTIFY_OK, kNone, kNone, 0, "STANDBY(0)"},
        {SIP_ST_CALLOUT, SIP_CTRL_EVENT_NOTIFY_OK, kNone, kNone, 0, "CALLOUT(2)"},
        {SIP_ST_INCOMING, SIP_CTRL_EVENT_NOTIFY_OK, kNone, OK, 3, "TALKING(3)"},
        {SIP_ST_ENDTALK, SIP_CTRL_EVENT_NOTIFY_BYE, kNone, NG, 0, "ENDTALK(4)"},
        {SIP_ST_TALKING, SIP_CTRL_EVENT_NOTIFY_BYE, kNone, OK, 4, "ENDTALK(4)"},
        {SIP_ST_STANDBY, SIP_CTRL_EVENT_NOTIFY_BYE, kNone, kNone, 0, "STANDBY(0)"},
        {SIP_ST_CALLOUT, SIP_CTRL_EVENT_NOTIFY_CANCEL, kNone, OK, 5, "ENDTALK(4)"},
        {SIP_ST_ENDTALK, SIP_CTRL_STATUS_BUSY, PRICTL_SIP_STAT_BUSY, OK, 30, "STANDBY(0)"},
        {SIP_ST_STANDBY, SIP_CTRL_STATUS_BUSY, kNone, kNone, 0, "STANDBY(0)"},
        {SIP_ST_CALLOUT, SIP_CTRL_STATUS_CONNECTED, PRICTL_SIP_STAT_CONNECT, kNone, 0,
         "TALKING(3)"},
        {SIP_ST_STANDBY, SIP_CTRL_STATUS_RELEASED, PRICTL_SIP_STAT_TERMINATE, kNone, 0,
         "STANDBY(0)"},
        {SIP_ST_DISABLED, SIP_CTRL_STATUS_RELEASED, kNone, OK, 0, "(5)"},
        {SIP_ST_DISABLED, SIP_CTRL_STATUS_TERMINATED, kNone, kNone, 0, "(5)"},
        // Switched off, a call or a hang-up is refused, not left without an answer.
        {SIP_ST_DISABLED, SIP_CTRL_EVENT_NOTIFY_INVITE, kNone, NG, 0, "(5)"},
        {SIP_ST_DISABLED, SIP_CTRL_EVENT_NOTIFY_BYE, kNone, NG, 0, "(5)"},
        {SIP_ST_DISABLED, SIP_CTRL_EVENT_NOTIFY_OK, kNone, kNone, 0, "(5)"},
        {SIP_ST_STANDBY, SIP_CTRL_EVENT_NOTIFY_VOLUME_CHANGE, kNone, kNone, 0, "STANDBY(0)"},
        {SIP_ST_TALKING, SIP_CTRL_EVENT_NOTIFY_VOLUME_CHANGE, kNone, OK, 29, "TALKING(3)"},
        {SIP_ST_TALKING, SIP_CTRL_EVENT_NOTIFY_CONFIG_CHANGE, kNone, kNone, 0, "TALKING(3)"},
        {SIP_ST_STANDBY, SIP_CTRL_STATUS_INVITE, PRICTL_SIP_STAT_INVITE, kNone, 0, "INCOMING(1)"},
        // The test command keeps to the table: these change nothing.
        {SIP_ST_MAX, SIP_CTRL_EVENT_NOTIFY_BUSY, kNone, kNone, 0, "INCOMING(1)"},
        {-1, SIP_CTRL_EVENT_NOTIFY_EXIT, kNone, kNone, 0, "INCOMING(1)"},
        {-1, SIP_CTRL_EVENT_MAX + 8, kNone, kNone, 0, "INCOMING(1)"},
        // -1 keeps the state and dispatches in it.
        {-1, SIP_CTRL_EVENT_NOTIFY_BUSY, kNone, OK, 2, "STANDBY(0)"},
    };
    Start();
    for (const Cell& c : cells) {
        SCOPED_TRACE("state " + std::to_string(c.state) + " event " + std::to_string(c.event));
        int before = c.command ? Commands(c.command) : 0;
        Inject(c.state, c.event);
        if (c.command) {
            EXPECT_TRUE(WaitCommand(c.command, before + 1));
        }
        EXPECT_EQ(Notified(c.notify == kNone ? 300ms : 2000ms), c.notify);
        EXPECT_EQ(Answered(c.answer == kNone ? 300ms : 2000ms), c.answer);
        EXPECT_TRUE(StateIs(c.end)) << LastState();
    }
    EXPECT_EQ(Commands(SIP_CTRL_EVENT_NOTIFY_EXIT), 0);
}

// The invitation is tried in three situations: from STANDBY, during the call it started, and with
// an oversized target after that call has ended. The count of INVITE commands staying at 1 shows
// that neither refusal got as far as the thread.
TEST_F(AgentTest, AnInvitationReachesTheThreadOnlyWhenTheTableAcceptsIt)
{
    Start();
    const std::string target = "sip:192.168.10.1";
    ASSERT_EQ(SipPriCtlReceptionInvite(1, target.c_str(), static_cast<int>(target.size())), 0);
    ASSERT_TRUE(WaitCommand(SIP_CTRL_EVENT_NOTIFY_INVITE, 1));
    EXPECT_EQ(Answered(), PRICTL_STATUS_OK);
    EXPECT_TRUE(StateIs("CALLOUT(2)")) << LastState();
    sip_shm_s r = Record();
    EXPECT_EQ(r.payloadtype, static_cast<int>(target.size()));
    EXPECT_EQ(std::string(r.invite_address), target);

    // A second invitation during the call is refused and leaves the call's target alone.
    const std::string other = "sip:10.9.9.9";
    ASSERT_EQ(SipPriCtlReceptionInvite(1, other.c_str(), static_cast<int>(other.size())), 0);
    EXPECT_EQ(Answered(), PRICTL_STATUS_NG);
    EXPECT_EQ(Notified(300ms), kNone);
    // The answer and the 300 ms of silence come first, which gives a wrongly queued command time
    // to show up in the log before it is counted.
    EXPECT_EQ(Commands(SIP_CTRL_EVENT_NOTIFY_INVITE), 1);
    EXPECT_EQ(std::string(Record().invite_address), target);

    // The call is ended first so that the next refusal comes from the length of the target: in
    // CALLOUT a target of valid length would be refused too.
    Fake(FAKE_CTRL_STATUS, SIP_CALL_STATUS_TERMINATED);
    EXPECT_EQ(Notified(), PRICTL_SIP_STAT_TERMINATE);
    EXPECT_TRUE(StateIs("STANDBY(0)")) << LastState();

    // A target longer than the field is refused, not cut to somebody else's address.
    common_msg_s m = MakeMsg(SIP_MSG_KIND_PRICTL, SIP_MSG_TYPE_INVITE);
    // The message is filled and posted by hand instead of through the client function, so it is
    // the agent's own length check that has to catch the 200 bytes.
    std::memset(m.data, '7', 200);
    m.dat_size = 200;
    ASSERT_EQ(Post(SIP_QUE_NAME, m), 0);
    EXPECT_EQ(Answered(), PRICTL_STATUS_NG);
    EXPECT_EQ(Commands(SIP_CTRL_EVENT_NOTIFY_INVITE), 1);
    EXPECT_TRUE(StateIs("STANDBY(0)")) << LastState();
}

// Every answer names the command it answers, so that the arbiter can tell a refused call or
// hang-up from the other refusals.
TEST_F(AgentTest, AnswersNameTheirCommand)
{
    struct Case {
        int state;
        int event;
        int answer;
        int command;
    };
    constexpr int NG = PRICTL_STATUS_NG, OK = PRICTL_STATUS_OK;
    const Case cases[] = {
        {SIP_ST_TALKING, SIP_CTRL_EVENT_NOTIFY_INVITE, NG, SIP_CTRL_COMMAND_INVITE},
        {SIP_ST_DISABLED, SIP_CTRL_EVENT_NOTIFY_INVITE, NG, SIP_CTRL_COMMAND_INVITE},
        {SIP_ST_DISABLED, SIP_CTRL_EVENT_NOTIFY_BYE, NG, SIP_CTRL_COMMAND_BYE},
        {SIP_ST_ENDTALK, SIP_CTRL_EVENT_NOTIFY_BYE, NG, SIP_CTRL_COMMAND_BYE},
        {SIP_ST_STANDBY, SIP_CTRL_EVENT_NOTIFY_BUSY, NG, SIP_CTRL_COMMAND_BUSY},
        // Carried out by the thread: the ring's result names it too.
        {SIP_ST_TALKING, SIP_CTRL_EVENT_NOTIFY_BYE, OK, SIP_CTRL_COMMAND_BYE},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state) + " event " + std::to_string(c.event));
        Inject(c.state, c.event);
        int command = -1;
        EXPECT_EQ(Answered(2000ms, &command), c.answer);
        EXPECT_EQ(command, c.command);
    }
    // A target too long for the field is refused as the invitation it is.
    common_msg_s m = MakeMsg(SIP_MSG_KIND_PRICTL, SIP_MSG_TYPE_INVITE);
    std::memset(m.data, '7', 200);
    m.dat_size = 200;
    Inject(SIP_ST_STANDBY, SIP_CTRL_EVENT_NOTIFY_TEST);
    ASSERT_EQ(Post(SIP_QUE_NAME, m), 0);
    int command = -1;
    EXPECT_EQ(Answered(2000ms, &command), NG);
    EXPECT_EQ(command, SIP_CTRL_COMMAND_INVITE);
}

// A server, codec or settings change during a call reaches the record at once and the
// thread when the call is over: the latest of each, a settings change standing for all.
TEST_F(AgentTest, ChangesDuringACallAreAppliedWhenItEnds)
{
    struct Case {
        const char* name;
        std::vector<int> changes; // SIP_CTRL_COMMAND values posted during the call
        std::vector<int> applied; // commands queued after it, in order
    };
    const int SER = SIP_CTRL_EVENT_NOTIFY_SER_INFO_SET, COD = SIP_CTRL_EVENT_NOTIFY_CODEC_CHG,
              CFG = SIP_CTRL_EVENT_NOTIFY_CONFIG_CHANGE;
    const Case cases[] = {
        {"server", {SER}, {SER}},
        {"codec twice", {COD, COD}, {COD}},
        {"server and codec", {COD, SER}, {SER, COD}},
        {"settings stand for all", {SER, CFG, COD}, {CFG}},
    };
    Start();
    std::map<int, int> queued;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inject(SIP_ST_TALKING, SIP_CTRL_EVENT_NOTIFY_TEST);
        const int kept = Count("change kept until the call ends");
        for (int change : c.changes) {
            if (change == SER) {
                ASSERT_EQ(SipPriCtlSendServerInfo("192.168.10.1:5070", "2001", "pw-2001"), 0);
            } else if (change == COD) {
                sip_msg_Codec_info_s codec{1, 0, 1, 0};
                ASSERT_EQ(SipPriCtlSendCodecInfo(&codec), 0);
            } else {
                ASSERT_EQ(SipPriCtlReception(SIP_CTRL_COMMAND_CONFIG_CHANGE), 0);
            }
        }
        ASSERT_TRUE(WaitCount("change kept until the call ends",
                              kept + static_cast<int>(c.changes.size())));
        EXPECT_EQ(Answered(300ms), kNone) << "answered during the call";
        for (int cmd : {SER, COD, CFG})
            EXPECT_EQ(Commands(cmd), queued[cmd]) << "queued during the call: " << cmd;
        // The server text is in the record already.
        if (c.changes == std::vector<int>{SER}) {
            EXPECT_EQ(std::string(Record().sServerInfo.cServerIP), "192.168.10.1:5070");
        }

        Fake(FAKE_CTRL_STATUS, SIP_CALL_STATUS_TERMINATED);
        EXPECT_EQ(Notified(), PRICTL_SIP_STAT_TERMINATE);
        for (int cmd : c.applied) {
            EXPECT_TRUE(WaitCommand(cmd, ++queued[cmd])) << cmd;
            int named = -1;
            EXPECT_EQ(Answered(2000ms, &named), PRICTL_STATUS_OK);
            EXPECT_EQ(named, cmd);
        }
        EXPECT_EQ(Answered(300ms), kNone) << "more applied than kept";
        for (int cmd : {SER, COD, CFG})
            EXPECT_EQ(Commands(cmd), queued[cmd]) << cmd;
        EXPECT_TRUE(StateIs("STANDBY(0)")) << LastState();
    }
}

// The same agent goes through a disable during a call, a disable directly followed by an enable,
// an enable while already on, and a disable with a full command ring. The counts of "FAKE thread
// start" run on through the whole log: 1 from Start, 2 after the first restart, 3 after the last.
TEST_F(AgentTest, DisableAndEnableReplaceTheThreadOnlyAfterTheOldOneEnded)
{
    // The stand-in takes most of a second to end, like a stack that is slow to stop.
    Start({{"FAKE_END_DELAY_MS", "800"}});
    // During a call a disable changes nothing.
    Inject(SIP_ST_TALKING, SIP_CTRL_EVENT_NOTIFY_TEST);
    ASSERT_EQ(SendSIPCONTROLMsgReception(SIP_MSG_KIND_DISABLE), 0);
    // The line shows that the agent has taken the message, so the following 300 ms without command
    // 31 (EXIT) are not merely the time before it was read.
    ASSERT_TRUE(agent_->WaitLine("disable sip process"));
    EXPECT_FALSE(WaitCount("FAKE command <31>", 1, 300ms));
    EXPECT_TRUE(StateIs("TALKING(3)")) << LastState();

    // The event serves as a carrier for the forced state: here and above, the machine is expected
    // to stay in the state given.
    Inject(SIP_ST_STANDBY, SIP_CTRL_EVENT_NOTIFY_TEST);
    // The first such line comes from the start-up, the second from the forced state. Without this
    // wait a late line could be missed by the count below and then be taken for the restart's own
    // STANDBY.
    ASSERT_TRUE(WaitCount("SIP_ST_ = STANDBY(0)", 2));
    int standby = Count("SIP_ST_ = STANDBY(0)");
    // Both messages are sent without a pause, so the enable is already waiting while the old
    // thread still spends its 800 ms ending.
    ASSERT_EQ(SendSIPCONTROLMsgReception(SIP_MSG_KIND_DISABLE), 0);
    ASSERT_EQ(SendSIPCONTROLMsgReception(SIP_MSG_KIND_ENABLE), 0);
    ASSERT_TRUE(WaitCount("FAKE thread start", 2));
    ASSERT_TRUE(WaitCount("SIP_ST_ = STANDBY(0)", standby + 1));
    auto lines = agent_->Lines();
    // The starting values make a missing line fail the comparison: with no end line, ended stays
    // at the size of the log, and with no second start, restarted stays 0. Both positions come
    // from one copy of the log, so they can be compared.
    std::size_t ended = lines.size(), restarted = 0;
    int starts = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("FAKE thread end") != std::string::npos && ended == lines.size())
            ended = i;
        // The first start belongs to the thread that Start launched, so the second one is the
        // replacement.
        if (lines[i].find("FAKE thread start") != std::string::npos && ++starts == 2)
            restarted = i;
    }
    EXPECT_LT(ended, restarted) << "the new thread started while the old one still ran";
    EXPECT_TRUE(StateIs("STANDBY(0)")) << LastState();

    // An enable while the function is on touches nothing.
    ASSERT_EQ(SendSIPCONTROLMsgReception(SIP_MSG_KIND_ENABLE), 0);
    // The first of the two lines came from the enable that restarted the thread.
    ASSERT_TRUE(WaitCount("enable sip process", 2));
    EXPECT_FALSE(WaitCount("FAKE thread start", 3, 300ms));

    // A full command ring loses the EXIT command; the thread still ends, and the next
    // thread starts on an empty ring.
    Fake(FAKE_CTRL_HOLD, 1);
    // The held thread takes nothing from the ring, so these commands stay in it and leave no room
    // for EXIT.
    for (int i = 0; i < 4; ++i)
        Inject(SIP_ST_TALKING, SIP_CTRL_EVENT_NOTIFY_VOLUME_CHANGE);
    // Back to STANDBY, because a disable during a call would be ignored.
    Inject(SIP_ST_STANDBY, SIP_CTRL_EVENT_NOTIFY_TEST);
    ASSERT_EQ(SendSIPCONTROLMsgReception(SIP_MSG_KIND_DISABLE), 0);
    ASSERT_TRUE(agent_->WaitLine("Command Buffer empty 31"));
    ASSERT_TRUE(agent_->WaitLine("FAKE exit flag"));
    ASSERT_EQ(SendSIPCONTROLMsgReception(SIP_MSG_KIND_ENABLE), 0);
    ASSERT_TRUE(WaitCount("FAKE thread start", 3));
    EXPECT_FALSE(WaitCount("FAKE command <29>", 1, 300ms)) << "old commands ran";
    Inject(SIP_ST_TALKING, SIP_CTRL_EVENT_NOTIFY_VOLUME_CHANGE);
    // One is enough here because none of the four held volume changes was ever carried out.
    EXPECT_TRUE(WaitCommand(SIP_CTRL_EVENT_NOTIFY_VOLUME_CHANGE, 1));
}

// The same command is sent twice: while disabled it brings the thread back, and while enabled it
// is passed on to the thread.
TEST_F(AgentTest, ASettingsChangeWhileDisabledEnablesAgain)
{
    Start();
    ASSERT_EQ(SendSIPCONTROLMsgReception(SIP_MSG_KIND_DISABLE), 0);
    ASSERT_TRUE(agent_->WaitLine("FAKE thread end"));
    EXPECT_TRUE(StateIs("(5)")) << LastState();
    // Taken while the machine rests in the disabled state, so the next STANDBY line can be
    // credited to the settings change.
    int standby = Count("SIP_ST_ = STANDBY(0)");
    ASSERT_EQ(SipPriCtlReception(SIP_CTRL_COMMAND_CONFIG_CHANGE), 0);
    ASSERT_TRUE(WaitCount("FAKE thread start", 2));
    ASSERT_TRUE(WaitCount("SIP_ST_ = STANDBY(0)", standby + 1));
    // The agent used the change up for the restart and queued nothing, so the next one is the
    // first the new thread sees.
    EXPECT_EQ(Commands(SIP_CTRL_EVENT_NOTIFY_CONFIG_CHANGE), 0);
    // On, it is handed to the thread.
    ASSERT_EQ(SipPriCtlReception(SIP_CTRL_COMMAND_CONFIG_CHANGE), 0);
    EXPECT_TRUE(WaitCommand(SIP_CTRL_EVENT_NOTIFY_CONFIG_CHANGE, 1));
    EXPECT_EQ(Answered(), PRICTL_STATUS_OK);
}

// The record combines two sources: the talk account, authentication and display name come from the
// settings screen, the server address and broadcast account from the server information message.
// The test updates each source in turn and checks that the fields of the other survive.
TEST_F(AgentTest, ServerInformationKeepsTheOtherAccountFieldsAndOutlivesASettingsChange)
{
    SipSettings({{"act", "1"},
                 {"userid", "\"talk1\""},
                 {"authid", "\"auth1\""},
                 {"authid_en", "1"},
                 {"displayname", "\"Lobby\""}});
    Start();
    ASSERT_EQ(SipPriCtlSendServerInfo("192.168.10.1:5060", "bcast1", "pw-b0rd"), 0);
    ASSERT_TRUE(WaitCommand(SIP_CTRL_EVENT_NOTIFY_SER_INFO_SET, 1));
    EXPECT_EQ(Answered(), PRICTL_STATUS_OK);
    sip_shm_s r = Record();
    EXPECT_STREQ(r.sServerInfo.cServerIP, "192.168.10.1:5060");
    EXPECT_STREQ(r.sServerInfo.cIdentityBroadcast, "bcast1");
    EXPECT_STREQ(r.sServerInfo.cPasswordBroadcast, "pw-b0rd");
    // These three were set on the settings screen and are not part of the message, so a record
    // rebuilt from the message alone would lose them.
    EXPECT_STREQ(r.sServerInfo.cAuthenticationID, "auth1");
    EXPECT_EQ(r.sServerInfo.iAuthenticationIDFlag, 1);
    EXPECT_STREQ(r.sServerInfo.cDisplayName, "Lobby");
    // Read after the answer has arrived, when the agent is done with the message. TearDown puts
    // the file's earlier content back.
    std::string conf = ReadFile(kSipConf);
    EXPECT_NE(conf.find("sip_serip=192.168.10.1:5060\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("sip_no=bcast1\n"), std::string::npos) << conf;

    ASSERT_EQ(SipPriCtlReception(SIP_CTRL_COMMAND_CONFIG_CHANGE), 0);
    ASSERT_TRUE(WaitCommand(SIP_CTRL_EVENT_NOTIFY_CONFIG_CHANGE, 1));
    EXPECT_EQ(Answered(), PRICTL_STATUS_OK);
    r = Record();
    EXPECT_STREQ(r.sServerInfo.cIdentityBroadcast, "bcast1") << "the broadcast account was lost";
    EXPECT_STREQ(r.sServerInfo.cPasswordBroadcast, "pw-b0rd");

    // An identity the rules refuse is not stored.
    ASSERT_EQ(SipPriCtlSendServerInfo("192.168.10.1:5060", "bad;id", "pw"), 0);
    // The refusal concerns the identity, not the message: the command still reaches the thread and
    // is answered OK. The stored identity becomes empty; "bcast1" is not kept.
    ASSERT_TRUE(WaitCommand(SIP_CTRL_EVENT_NOTIFY_SER_INFO_SET, 2));
    EXPECT_EQ(Answered(), PRICTL_STATUS_OK);
    EXPECT_STREQ(Record().sServerInfo.cIdentityBroadcast, "");

    // The four values stand in the order of the lines checked below: 1, 0, 1, 0 gives ON for
    // g711u, OFF for g711a, ON for g722 and OFF for 1644k.
    sip_msg_Codec_info_s codecs{1, 0, 1, 0};
    ASSERT_EQ(SipPriCtlSendCodecInfo(&codecs), 0);
    ASSERT_TRUE(WaitCommand(SIP_CTRL_EVENT_NOTIFY_CODEC_CHG, 1));
    EXPECT_EQ(Answered(), PRICTL_STATUS_OK);
    conf = ReadFile(kSipConf);
    for (const char* line :
         {"sip_g711uon=ON\n", "sip_g711aon=OFF\n", "sip_g722on=ON\n", "sip_1644kon=OFF\n"})
        EXPECT_NE(conf.find(line), std::string::npos) << line << conf;
    EXPECT_EQ(Record().sCodecInfo.iCodecPcmaFlag, 0);
    EXPECT_FALSE(AnyLineHas("pw-b0rd")) << "a password reached the log";
}

// Both ways a start can go wrong must end in the same place: a non-zero exit code, the error in
// the log and no shared memory left behind.
TEST_F(AgentTest, AThreadThatFailsOrNeverReportsItsStartEndsTheAgent)
{
    for (const char* start : {"2", "0"}) {
        SCOPED_TRACE(start);
        // "2" reports an error at once, while "0" reports nothing and is cut off by the one-second
        // limit, well inside the five seconds allowed for the exit. The last argument stops Start
        // after the wake-up, since the receive loop is never reached.
        Start({{"FAKE_START", start}, {"SIP_APP_START_TIMEOUT", "1"}}, false);
        auto rc = agent_->WaitExit(5000ms);
        ASSERT_TRUE(rc);
        EXPECT_NE(*rc, 0);
        EXPECT_TRUE(agent_->WaitLine("SIP_APP_IF initialize error"));
        EXPECT_FALSE(FileExists("/dev/shm/shm_sip_ctrl"));
        // TearDown runs once per test, not once per round, so the processes and the unit's state
        // are cleared here before the next start value is tried.
        agent_.reset();
        manager_.reset();
        ResetUnitState();
    }
}

// The program started again in place takes over its inbox from a descriptor number in its
// environment: any number that is not a descriptor of that very queue gets the full start,
// handshake and announcements included, and the inbox made anew.
TEST_F(AgentTest, AStartInPlaceIsBelievedOnlyWithTheAgentsOwnInbox)
{
    // A queue of the inbox's very shape under another name, and a descriptor of no queue,
    // both inherited by the agent.
    const char* kOther = "/qel_not_the_sip_inbox";
    mq_attr a{};
    a.mq_maxmsg = SIP_QUE_ATTR.maxmsg;
    a.mq_msgsize = SIP_QUE_ATTR.msgsize;
    (void)mq_unlink(kOther);
    const mqd_t other = mq_open(kOther, O_RDONLY | O_CREAT | O_EXCL, 0600, &a);
    ASSERT_NE(other, (mqd_t)-1);
    const int notQueue = open("/dev/null", O_RDONLY);
    ASSERT_GE(notQueue, 3);
    for (const std::string& v :
         {std::string(), std::string("x"), std::string("2"), std::string("12abc"),
          std::string("99999999999"), std::to_string(notQueue), std::to_string(other)}) {
        SCOPED_TRACE("SIP_AGENT_RESUME=" + v);
        // The old inbox goes first: it takes its name with it.
        arbiter_.reset();
        arbiter_ = std::make_unique<Inbox>(PRICTL_QUE_ATTR);
        regInfo_.clear();
        ASSERT_NO_FATAL_FAILURE(Start({{"SIP_AGENT_RESUME", v}}));
        EXPECT_TRUE(AnyLineHas("initialize ok"));
        EXPECT_FALSE(AnyLineHas("started again in place"));
        ASSERT_EQ(Post(SIP_QUE_NAME, MakeMsg(SIP_MSG_KIND_EXIT)), 0);
        auto rc = agent_->WaitExit(5000ms);
        ASSERT_TRUE(rc);
        EXPECT_EQ(*rc, 0);
        agent_.reset();
        manager_.reset();
    }
    close(notQueue);
    mq_close(other);
    mq_unlink(kOther);
}

} // namespace
