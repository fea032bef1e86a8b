// Real SIP peers on the peer side of the sandbox's eth1: kamailio as registrar with digest
// authentication, sipp as scripted caller or callee, baresip as a second phone. Each runs
// as a child in the peer's network namespace and is killed with its process group when its
// owner goes.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace sippeers
{

using namespace std::chrono_literals;

inline constexpr const char* kPeerIp = "192.168.10.1";
inline constexpr const char* kUnitIp = "192.168.10.50";

// The folder of the peers' configuration and scenarios in the source tree.
std::string SourceDir();

// A child in the peer namespace; output to `log` (or /dev/null).
class PeerProcess
{
  public:
    PeerProcess(const std::vector<std::string>& argv, const std::string& log = "",
                const std::string& cwd = "");
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    bool Running();
    // Exit status, waiting at most `timeout`; nullopt if it still runs.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Stop();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct Account {
    std::string user;
    std::string password;
};

// kamailio listening on 192.168.10.1:5060 (or :5070) with the given accounts.
class Registrar
{
  public:
    explicit Registrar(const std::vector<Account>& accounts, int port = 5060);
    ~Registrar();
    bool Ready() const { return ready_; }
    // The contacts kamailio holds for user@192.168.10.1 (-1 when it cannot be asked).
    int Bindings(const std::string& user);
    // All contacts it holds.
    int AllBindings();
    // The Call-ID of each contact kamailio holds for user@192.168.10.1.
    std::vector<std::string> CallIds(const std::string& user);
    // A contact for user@192.168.10.1 without a REGISTER (a scripted callee); true if taken.
    bool AddContact(const std::string& user, const std::string& contact);

  private:
    std::string Rpc(const std::string& cmd);
    std::optional<PeerProcess> proc_;
    bool ready_ = false;
};

// baresip as a second phone on 192.168.10.1:<port>, answering every call at once. It plays
// `source` (a 16-bit WAV) into the call and keeps what it hears in <dir>/dump-*-dec.wav.
class Phone
{
  public:
    // With `dial` set the phone calls that address as soon as it is up.
    Phone(const std::string& dir, int port, const std::string& source,
          const std::string& dial = "");
    bool Ready() const { return ready_; }
    // What the phone heard in its last call (16-bit WAV bytes, empty when none).
    std::string Heard() const;
    void ClearHeard() const;

  private:
    std::string dir_;
    std::optional<PeerProcess> proc_;
    bool ready_ = false;
};

// A sipp run from the peer namespace, in a folder holding the scenario's audio.
struct SippRun {
    SippRun(std::string sc, std::string tg = "", std::string to = "")
        : scenario(std::move(sc)), target(std::move(tg))
    {
        if (!to.empty())
            keys["to"] = std::move(to);
    }
    std::string scenario; // file name under testkit/sip_peers/sipp
    std::string target;   // "192.168.10.50:5060", empty for a callee
    std::map<std::string, std::string> keys;
    int port = 5070;
    int calls = 1;
    int holdMs = 500; // -d: pause of the scenario
    std::vector<std::string> extra;
};
// Starts sipp; the caller waits on the process.
PeerProcess StartSipp(const SippRun& run, const std::string& log);
// The folder where sipp runs: holds tone.wav (u-law) and the trace files.
std::string SippDir();

// Mean absolute sample of a 16-bit PCM WAV (bytes past the 44-byte header); 0 when too
// short to tell.
long WavLevel(const std::string& wav);

// Texts helper: whole file, empty when missing.
std::string Slurp(const std::string& path);

} // namespace sippeers
