// fleet_reporter against a real mosquitto in the sandbox's peer namespace, watched with
// mosquitto_sub: the retained status and the last will, a page's events in order across a
// broker restart, commands on the unit's and its zones' topics, and refusals that are reported
// once per back-off step.
#include "common/cmn_journal.h"
#include "event_control/libNotifyBus.h"
#include "tests/fleet_report/fleet_broker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

using namespace harness;

using namespace fleet_test;

const std::string kReporter = std::string(kAppDir) + "/fleet_reporter";

class Reporter : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox());
        ASSERT_EQ(LibNotifyBusInitMaster(), 0);
        SetInfo(0, 0);
    }
    void TearDown() override
    {
        reporter_.reset();
        manager_.reset();
        (void)LibNotifyBusDeInit();
    }
    void SetInfo(int playing, int channel)
    {
        event_system_info_s info{};
        std::snprintf(info.terminalName, sizeof info.terminalName, "Hall 2");
        info.terminalID = 17;
        std::snprintf(info.sipCallingAccount, sizeof info.sipCallingAccount, "1001");
        info.sipCallingState = 3;
        info.sipBroadcastState = 1;
        info.status = static_cast<std::uint16_t>(playing);
        info.statusMulticast = static_cast<std::uint16_t>(channel);
        ASSERT_EQ(SetSystemInfo(&info), 0);
    }
    void StartReporter(const std::string& screen, const std::string& outbox = "")
    {
        files_.WriteScreen("Fleet", screen);
        manager_ = std::make_unique<DeviceManagerSide>();
        reporter_ = std::make_unique<Daemon>(Daemon::Options{
            kReporter,
            {"1", "1", "Hall 2", "17", "192.168.10.50", "02:00:00:00:00:32"},
            kAppDir,
            {{"EQPMNG_HANDSHAKE_TIMEOUT", "10"}, {"FLEET_OUTBOX_RECORDS", outbox}}});
        ASSERT_TRUE(manager_->WakeUp());
    }
    static void Journal(cmn_journal_kind_e kind, std::uint8_t source, int id,
                        std::uint8_t reason = CMN_JOURNAL_REASON_NONE)
    {
        cmn_journal_rec_s r = CmnJournalRecord(kind);
        r.source = source;
        r.id = id;
        r.reason = reason;
        ASSERT_EQ(CmnJournalWrite(r), 0);
    }

    SavedFiles files_;
    std::unique_ptr<DeviceManagerSide> manager_;
    std::unique_ptr<Daemon> reporter_;
};

TEST_F(Reporter, StatusIsRetainedFollowsTheUnitAndGoesOfflineByWillOrOnStop)
{
    struct Case {
        int signal;
        const char* reason; // what the retained status says afterwards
    } cases[] = {{SIGKILL, "connection lost"}, {SIGTERM, "stopped"}};
    // The supervisor's restarts before the reporter started (it restarts with the rest).
    cmn_journal_rec_s restart = CmnJournalRecord(CMN_JOURNAL_APP_RESTART);
    restart.value = 2;
    ASSERT_EQ(CmnJournalWrite(restart), 0);
    Broker broker;
    for (const Case& c : cases) {
        SetInfo(0, 0);
        StartReporter(FleetScreen());
        std::string s;
        ASSERT_TRUE(WaitFor(
            [&] {
                return (s = Retained("building/17/status")).find("\"online\":true") !=
                       std::string::npos;
            },
            15000ms))
            << s;
        EXPECT_NE(s.find(R"("unit":"17")"), std::string::npos) << s;
        EXPECT_NE(s.find(R"("name":"Hall 2","ip":"192.168.10.50","mac":"02:00:00:00:00:32")"),
                  std::string::npos)
            << s;
        EXPECT_NE(s.find(R"("talk":{"account":"1001","state":3})"), std::string::npos) << s;
        EXPECT_NE(s.find(R"("faults":{"failure":false,"restarts":2,)"), std::string::npos) << s;

        // A change of what plays is in the retained status soon, not only at the interval.
        SetInfo(4, 3);
        EXPECT_TRUE(WaitFor(
            [&] {
                return (s = Retained("building/17/status")).find(R"("kind":4,"channel":3)") !=
                       std::string::npos;
            },
            10000ms))
            << s;

        reporter_->Signal(c.signal);
        ASSERT_TRUE(reporter_->WaitExit(10000ms).has_value());
        std::string want = std::string(R"("online":false,"reason":")") + c.reason + "\"";
        EXPECT_TRUE(WaitFor(
            [&] { return (s = Retained("building/17/status")).find(want) != std::string::npos; },
            15000ms))
            << "after signal " << c.signal << ": " << s;
        reporter_.reset();
        manager_.reset();
    }
}

TEST_F(Reporter, EveryEventOfAPageArrivesOnceInOrderAcrossABrokerRestart)
{
    Broker broker;
    StartReporter(FleetScreen());
    auto args = SubArgs("building/17/event");
    args.insert(args.end(), {"-c", "-i", "watcher-events"});
    Daemon sub(Daemon::Options{"/usr/bin/nsenter", args, "/tmp", {}});
    ASSERT_TRUE(WaitFor(
        [&] { return Retained("building/17/status").find("\"online\":true") != std::string::npos; },
        15000ms));
    // The watcher's session is there before the page begins.
    ASSERT_TRUE(broker.proc().WaitLine("watcher-events", 10000ms));

    Journal(CMN_JOURNAL_PAGE_START, CMN_JOURNAL_SOURCE_MULTICAST, 1);
    ASSERT_TRUE(sub.WaitLine("\"kind\":\"page_started\"", 10000ms));

    broker.Stop();
    ASSERT_TRUE(reporter_->WaitLine("lost", 10000ms));
    Journal(CMN_JOURNAL_PAGE_PREEMPTED, CMN_JOURNAL_SOURCE_MULTICAST, 1, CMN_JOURNAL_REASON_HIGHER);
    Journal(CMN_JOURNAL_PAGE_WAIT, CMN_JOURNAL_SOURCE_MULTICAST, 1, CMN_JOURNAL_REASON_HIGHER);
    Journal(CMN_JOURNAL_PAGE_START, CMN_JOURNAL_SOURCE_MULTICAST, 1, CMN_JOURNAL_REASON_RESUMED);
    Journal(CMN_JOURNAL_PAGE_END, CMN_JOURNAL_SOURCE_MULTICAST, 1, CMN_JOURNAL_REASON_ENDED);
    broker.Start();

    ASSERT_TRUE(sub.WaitLine("\"kind\":\"page_ended\"", 30000ms));
    // Anything sent twice would have arrived by the time the reporter says it is connected
    // and the watcher has its page end; look once more after the status is fresh again.
    ASSERT_TRUE(WaitFor(
        [&] { return Retained("building/17/status").find("\"online\":true") != std::string::npos; },
        15000ms));
    struct Want {
        const char* kind;
        const char* reason;
    } want[] = {{"page_started", "none"},
                {"page_preempted", "higher"},
                {"page_waiting", "higher"},
                {"page_started", "resumed"},
                {"page_ended", "ended"}};
    // QoS 1 is at least once: a message whose acknowledgement the broker's stop cut off may come
    // again, word for word, and a collector drops it by `seq`. A repeat that differs would stay
    // and fail the checks below, as would anything missing or out of order.
    std::vector<std::string> events;
    for (const std::string& l : sub.Lines())
        if (l.find("\"kind\":\"page_") != std::string::npos &&
            std::find(events.begin(), events.end(), l) == events.end())
            events.push_back(l);
    ASSERT_EQ(events.size(), std::size(want)) << ::testing::PrintToString(sub.Lines());
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const std::string& e = events[i];
        EXPECT_NE(e.find("\"seq\":" + std::to_string(i + 1) + ","), std::string::npos) << e;
        EXPECT_NE(e.find(std::string("\"kind\":\"") + want[i].kind + "\""), std::string::npos) << e;
        EXPECT_NE(e.find(std::string("\"reason\":\"") + want[i].reason + "\""), std::string::npos)
            << e;
        // The channel as the Multicast screen has it (factory channel 1).
        EXPECT_NE(e.find(R"("channel":1,"group":"239.0.1.1","port":5004,"codec":0)"),
                  std::string::npos)
            << e;
    }
}

TEST_F(Reporter, AFullOutboxDropsTheOldestAndSaysHowManyBeforeTheRest)
{
    Broker broker;
    StartReporter(FleetScreen(), "3");
    auto args = SubArgs("building/17/event");
    args.insert(args.end(), {"-c", "-i", "watcher-drops"});
    Daemon sub(Daemon::Options{"/usr/bin/nsenter", args, "/tmp", {}});
    ASSERT_TRUE(WaitFor(
        [&] { return Retained("building/17/status").find("\"online\":true") != std::string::npos; },
        15000ms));
    ASSERT_TRUE(broker.proc().WaitLine("watcher-drops", 10000ms));
    broker.Stop();
    ASSERT_TRUE(reporter_->WaitLine("lost", 10000ms));
    for (int ch = 1; ch <= 5; ++ch)
        Journal(CMN_JOURNAL_PAGE_START, CMN_JOURNAL_SOURCE_MULTICAST, ch);
    broker.Start();
    ASSERT_TRUE(sub.WaitLine("\"channel\":5,", 30000ms));
    std::vector<std::string> got;
    for (const std::string& l : sub.Lines())
        if (l.find("\"seq\":") != std::string::npos)
            got.push_back(l);
    ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
    EXPECT_NE(got[0].find(R"("seq":1,)"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find(R"("kind":"dropped","count":2})"), std::string::npos) << got[0];
    for (int i = 1; i <= 3; ++i) {
        EXPECT_NE(got[i].find("\"seq\":" + std::to_string(i + 1) + ","), std::string::npos)
            << got[i];
        EXPECT_NE(got[i].find("\"channel\":" + std::to_string(i + 2) + ","), std::string::npos)
            << got[i];
    }
}

TEST_F(Reporter, OnlyTheThreeCommandsAreCarriedOutAndEachIsAnswered)
{
    Broker broker;
    Inbox events(EVENT_QUE_ATTR); // io_event's place
    auto sub = std::make_unique<Daemon>(
        Daemon::Options{"/usr/bin/nsenter", SubArgs("building/17/event"), "/tmp", {}});
    ASSERT_TRUE(broker.proc().WaitLine("New client connected", 10000ms));
    // A command the broker keeps reaches the unit as retained when it subscribes; carried
    // out, it would run again on every reconnect.
    ASSERT_EQ(PublishAsWatcher("building/17/command", "start pattern 3", true), 0);
    StartReporter(FleetScreen(",\n    \"flt_cmd\": 1"));
    ASSERT_TRUE(sub->WaitLine(R"("command":"start pattern 3","result":"refused")", 15000ms));
    EXPECT_TRUE(reporter_->WaitLine("command refused (retained): \"start pattern 3\"", 5000ms));
    ASSERT_EQ(PublishAsWatcher("building/17/command", "", true), 0); // the retained one goes

    struct Case {
        const char* text;
        std::uint32_t kind; // what io_event is sent; 0 nothing
        std::uint16_t type;
        std::uint32_t pattern;
        const char* result;
    } cases[] = {
        {"start pattern 7", EVENT_KIND_RUN_EVENT, EVENT_RUN_EVENT_START, 7, "sent"},
        {"end pattern 100", EVENT_KIND_RUN_EVENT, EVENT_RUN_EVENT_STOP, 100, "sent"},
        {"blink LED", EVENT_KIND_CONTROL_LED_BLINK, 0, 0, "sent"},
        {"reboot", 0, 0, 0, "refused"},
        {"start pattern 101", 0, 0, 0, "refused"},
        {"start pattern 07", 0, 0, 0, "refused"},
        {"blink led", 0, 0, 0, "refused"},
        {"start pattern 7; rm -rf /", 0, 0, 0, "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(PublishAsWatcher("building/17/command", c.text), 0);
        std::string want = std::string("\"kind\":\"command_result\",\"command\":") + '"' + c.text +
                           "\",\"result\":\"" + c.result + '"';
        ASSERT_TRUE(sub->WaitLine(want, 10000ms)) << ::testing::PrintToString(sub->Lines());
        if (c.kind) {
            auto m = events.Expect(c.kind, 5000ms);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->msg_type, c.type);
            if (c.kind == EVENT_KIND_RUN_EVENT) {
                event_run_event_s run{};
                std::memcpy(&run, m->data, sizeof run);
                EXPECT_EQ(run.pattern, c.pattern);
            }
        } else {
            EXPECT_TRUE(
                reporter_->WaitLine(std::string("command refused: \"") + c.text + "\"", 5000ms));
        }
    }
    // Nothing but what the table sent reached io_event's inbox.
    EXPECT_TRUE(events.ExpectNone(0, 300ms));
}

TEST_F(Reporter, ZoneCommandsAreTakenOnTheUnitsZonesOnlyAndFollowTheScreen)
{
    // The ACL lets the unit read every zone: what keeps the others out is its own subscription.
    Broker broker("user unit17\ntopic readwrite building/17/#\ntopic read building/zone/+/command\n"
                  "user watcher\ntopic read building/#\ntopic write building/zone/+/command\n");
    Inbox events(EVENT_QUE_ATTR); // io_event's place
    Daemon sub(Daemon::Options{"/usr/bin/nsenter", SubArgs("building/17/event"), "/tmp", {}});
    ASSERT_TRUE(broker.proc().WaitLine("building/17/event (QoS 1)", 10000ms));
    StartReporter(FleetScreen(",\n    \"flt_cmd\": 1,\n    \"flt_zones\": \"east, floor-2\""));
    // The broker's own word that the subscriptions are in place.
    ASSERT_TRUE(broker.proc().WaitLine("building/zone/east/command (QoS 0)", 15000ms));
    ASSERT_TRUE(broker.proc().WaitLine("building/zone/floor-2/command (QoS 0)", 15000ms));

    struct Case {
        const char* zone;
        const char* text;
        const char* result; // null: the unit must not receive it
        std::uint32_t kind; // what io_event is sent; 0 nothing
        std::uint16_t type;
        std::uint32_t pattern;
    };
    // A command the unit wrongly took would reach io_event ahead of the next case's, or be
    // answered: each case that is answered shows that none before it was taken.
    auto run = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::string topic = std::string("building/zone/") + c.zone + "/command";
            SCOPED_TRACE(topic + " " + c.text);
            ASSERT_EQ(PublishAsWatcher(topic, c.text), 0);
            if (!c.result)
                continue;
            std::string want = std::string("\"command\":\"") + c.text + "\",\"result\":\"" +
                               c.result + "\",\"code\":0,\"topic\":\"" + topic + "\"}";
            ASSERT_TRUE(sub.WaitLine(want, 10000ms)) << ::testing::PrintToString(sub.Lines());
            if (!c.kind) {
                EXPECT_TRUE(reporter_->WaitLine(
                    std::string("command refused: \"") + c.text + "\" on " + topic, 5000ms));
                continue;
            }
            auto m = events.Expect(5000ms);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->msg_kind, c.kind);
            EXPECT_EQ(m->msg_type, c.type);
            if (c.kind == EVENT_KIND_RUN_EVENT) {
                event_run_event_s ev{};
                std::memcpy(&ev, m->data, sizeof ev);
                EXPECT_EQ(ev.pattern, c.pattern);
            }
        }
    };
    run({
        {"east", "start pattern 4", "sent", EVENT_KIND_RUN_EVENT, EVENT_RUN_EVENT_START, 4},
        {"west", "start pattern 5", nullptr, 0, 0, 0},
        {"floor-2", "blink LED", "sent", EVENT_KIND_CONTROL_LED_BLINK, 0, 0},
        {"floor", "end pattern 6", nullptr, 0, 0, 0}, // a zone's name is matched whole
        {"east", "reboot", "refused", 0, 0, 0},
        {"east", "end pattern 4", "sent", EVENT_KIND_RUN_EVENT, EVENT_RUN_EVENT_STOP, 4},
    });

    // Another zone on the screen: the old one is left on the same connection, the new taken.
    files_.WriteScreen("Fleet", FleetScreen(",\n    \"flt_cmd\": 1,\n    \"flt_zones\": \"west\""));
    ASSERT_TRUE(
        reporter_->WaitLine("commands no longer taken on building/zone/east/command", 15000ms));
    ASSERT_TRUE(
        reporter_->WaitLine("commands no longer taken on building/zone/floor-2/command", 5000ms));
    // Subscribed after the unsubscriptions, so the broker has done those too.
    ASSERT_TRUE(broker.proc().WaitLine("building/zone/west/command (QoS 0)", 15000ms));
    run({
        {"east", "start pattern 8", nullptr, 0, 0, 0},
        {"floor-2", "blink LED", nullptr, 0, 0, 0},
        {"west", "start pattern 9", "sent", EVENT_KIND_RUN_EVENT, EVENT_RUN_EVENT_START, 9},
    });
    // One connection throughout: the change needed no reconnect.
    auto lines = reporter_->Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("reporting to 192.168.10.1:1883") !=
                                       std::string::npos;
                            }),
              1);
    for (const std::string& l : sub.Lines())
        EXPECT_EQ(l.find("pattern 8"), std::string::npos) << l;
    // Nothing but what the tables sent reached io_event's inbox.
    EXPECT_TRUE(events.ExpectNone(0, 300ms));
}

TEST_F(Reporter, TlsConnectsWithTheBrokersAuthorityOnly)
{
    Broker broker;
    // Another authority: the broker's certificate does not chain to it.
    ASSERT_EQ(RunShell("openssl req -x509 -newkey rsa:2048 -nodes -keyout /tmp/fleet-other.key "
                       "-out /tmp/fleet-other.pem -days 2 -subj /CN=other 2>/dev/null")
                  .status,
              0);
    struct Case {
        std::string ca;
        bool connects;
    } cases[] = {{"/tmp/fleet-other.pem", false}, {broker.CaFile(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ca);
        std::string screen =
            FleetScreen(",\n    \"flt_tls\": 1,\n    \"flt_cafile\": \"" + c.ca + "\"");
        screen.replace(screen.find("1883"), 4, "8883");
        StartReporter(screen);
        if (c.connects) {
            ASSERT_TRUE(reporter_->WaitLine("connected to broker 192.168.10.1:8883", 15000ms));
            std::string s;
            EXPECT_TRUE(WaitFor(
                [&] {
                    return (s = Retained("building/17/status")).find("\"online\":true") !=
                           std::string::npos;
                },
                10000ms))
                << s;
        } else {
            EXPECT_TRUE(reporter_->WaitLine("attempt 1, next in 1 s", 15000ms));
            EXPECT_FALSE(reporter_->HasLine("connected to broker"));
        }
        reporter_.reset();
        manager_.reset();
    }
}

TEST_F(Reporter, RefusalsAreReportedOncePerBackOffStepAndNoSecretIsLogged)
{
    std::string garbageCa = "/tmp/fleet-not-a-ca.pem";
    WriteFile(garbageCa, "not a certificate\n");
    struct Case {
        const char* what;
        std::string screen;
        const char* says;
    } cases[] = {
        {"wrong password", FleetScreen(), "Not authorized"},
        {"missing CA file",
         FleetScreen(",\n    \"flt_tls\": 1,\n    \"flt_cafile\": \"/nonexistent/ca.pem\""),
         "TLS set-up refused"},
        {"CA file that is no certificate",
         FleetScreen(",\n    \"flt_tls\": 1,\n    \"flt_cafile\": \"" + garbageCa + "\""),
         "TLS refused"},
    };
    cases[0].screen.replace( // the unit's name with another password
        cases[0].screen.find(kUnitPass), strlen(kUnitPass), "wrong-pw");
    Broker broker;
    for (const Case& c : cases) {
        StartReporter(c.screen);
        // Each attempt is one line, and the wait after it doubles: never a tight loop.
        std::vector<int> stamps;
        for (const char* step :
             {"attempt 1, next in 1 s", "attempt 2, next in 2 s", "attempt 3, next in 4 s"}) {
            auto line = reporter_->WaitLine(step, 15000ms);
            ASSERT_TRUE(line.has_value()) << c.what << ": " << step;
            EXPECT_NE(line->find(c.says), std::string::npos) << c.what << ": " << *line;
            stamps.push_back(SecondsOfDay(*line));
        }
        // The daemon's own stamps: attempts 1 and 3 are at least the 3 s of back-off apart,
        // which whole seconds show as at least 2 (a slow machine only widens it).
        EXPECT_GE((stamps[2] - stamps[0] + 86400) % 86400, 2) << c.what;
        for (const std::string& l : reporter_->Lines()) {
            EXPECT_EQ(l.find(kUnitPass), std::string::npos) << c.what << ": " << l;
            EXPECT_EQ(l.find("wrong-pw"), std::string::npos) << c.what << ": " << l;
        }
        EXPECT_EQ(Retained("building/17/status").find("\"online\":true"), std::string::npos)
            << c.what;
        reporter_.reset();
        manager_.reset();
    }
    (void)std::remove(garbageCa.c_str());
}

} // namespace
