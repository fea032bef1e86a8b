// A real mosquitto on the sandbox's peer side for the reporter's tests, and mosquitto_sub
// to look at what it holds.
#pragma once

#include "testkit/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fleet_test
{

using namespace harness;

constexpr const char* kBrokerIp = "192.168.10.1";
constexpr const char* kUnitPass = "unit-17-secret";
constexpr const char* kWatchPass = "watch-pw";
// The unit may write only below its own topics; the watcher reads everything.
constexpr const char* kUnitAcl = "user unit17\ntopic readwrite building/17/#\n"
                                 "user watcher\ntopic read building/#\n"
                                 "topic write building/17/command\n";

inline std::string PeerNet()
{
    const char* ns = getenv("UNIT_PEER_NETNS");
    return std::string("--net=") + (ns ? ns : "");
}

// mosquitto on the peer side with an account for the unit and one for the watcher, an ACL
// that lets the unit write only below its own topics, and a persistent store.
class Broker
{
  public:
    explicit Broker(const char* acl = kUnitAcl)
    {
        char tmpl[] = "/tmp/fleet-broker-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        WriteFile(dir_ + "/acl", acl);
        EXPECT_EQ(RunShell("mosquitto_passwd -b -c " + dir_ + "/passwd unit17 " + kUnitPass +
                           " && mosquitto_passwd -b " + dir_ + "/passwd watcher " + kWatchPass)
                      .status,
                  0);
        // A test authority and the broker's certificate for its address, for port 8883.
        EXPECT_EQ(RunShell("cd " + dir_ +
                           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out "
                           "ca.pem -days 2 -subj /CN=fleet-test-ca 2>/dev/null"
                           " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
                           "-subj /CN=" +
                           kBrokerIp + " 2>/dev/null && printf 'subjectAltName=IP:%s\\n' " +
                           kBrokerIp +
                           " > san && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key "
                           "-CAcreateserial -out srv.pem -days 2 -extfile san 2>/dev/null")
                      .status,
                  0);
        WriteFile(dir_ + "/mosquitto.conf",
                  "user root\nper_listener_settings false\nallow_anonymous false\n"
                  "listener 1883 " +
                      std::string(kBrokerIp) + "\nlistener 8883 " + kBrokerIp + "\ncafile " + dir_ +
                      "/ca.pem\ncertfile " + dir_ + "/srv.pem\nkeyfile " + dir_ +
                      "/srv.key\npassword_file " + dir_ + "/passwd\nacl_file " + dir_ +
                      "/acl\npersistence true\npersistence_location " + dir_ +
                      "/\nautosave_interval 1\nlog_dest stderr\nlog_type all\n");
        Start();
    }
    ~Broker()
    {
        Stop();
        (void)RunShell("rm -rf '" + dir_ + "'");
    }
    void Start()
    {
        proc_ = std::make_unique<Daemon>(
            Daemon::Options{"/usr/bin/nsenter",
                            {PeerNet(), "/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"},
                            dir_,
                            {}});
        // Logged once every listener is open; "Opening ..." comes before the first one listens.
        ASSERT_TRUE(proc_->WaitLine(" running", 10000ms));
    }
    // Ends the broker as its service would (its store is written on the way out).
    void Stop()
    {
        if (!proc_)
            return;
        proc_->Signal(SIGTERM);
        EXPECT_TRUE(proc_->WaitExit(10000ms).has_value());
        proc_.reset();
    }
    Daemon& proc() { return *proc_; }
    // The test authority that signed the broker's certificate.
    std::string CaFile() const { return dir_ + "/ca.pem"; }

  private:
    std::string dir_;
    std::unique_ptr<Daemon> proc_;
};

inline std::vector<std::string> SubArgs(const std::string& topic)
{
    return {PeerNet(), "/usr/bin/mosquitto_sub",
            "-h",      kBrokerIp,
            "-p",      "1883",
            "-u",      "watcher",
            "-P",      kWatchPass,
            "-q",      "1",
            "-t",      topic};
}

// The retained message of a topic now, or "" when there is none.
inline std::string Retained(const std::string& topic)
{
    std::string cmd = "nsenter " + PeerNet() + " mosquitto_sub -h " + kBrokerIp +
                      " -p 1883 -u watcher -P " + kWatchPass + " -t " + topic +
                      " -C 1 -W 3 --retained-only 2>/dev/null";
    return Chomp(RunShell(cmd).out);
}

// The time of day of a daemon's line ("2027/01/02(Sat) 14:39:22 <name>..."), in seconds.
inline int SecondsOfDay(const std::string& line)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(\) (\d\d):(\d\d):(\d\d) )")))
        return -100000;
    return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
}

// Publishes `text` to a topic as the watcher (retained with `retain`); mosquitto_pub's status.
inline int PublishAsWatcher(const std::string& topic, const std::string& text, bool retain = false)
{
    std::vector<std::string> args = {PeerNet(), "/usr/bin/mosquitto_pub",
                                     "-h",      kBrokerIp,
                                     "-p",      "1883",
                                     "-u",      "watcher",
                                     "-P",      kWatchPass,
                                     "-q",      "1",
                                     "-t",      topic,
                                     "-m",      text};
    if (retain)
        args.push_back("-r");
    return RunProgram("/usr/bin/nsenter", args);
}

// The Fleet screen reporting to the broker as unit17, with `extra` entries at its end.
inline std::string FleetScreen(const std::string& extra = "")
{
    return std::string("{\n    \"flt_act\": 1,\n    \"flt_host\": \"") + kBrokerIp +
           "\",\n    \"flt_port\": 1883,\n    \"flt_user\": \"unit17\",\n    \"flt_pass\": \"" +
           kUnitPass + "\",\n    \"flt_prefix\": \"building\",\n    \"flt_interval\": 1" + extra +
           "\n}\n";
}

} // namespace fleet_test
