/*
 * Starts SIP test peers as child processes and questions them from outside. Long-running peers go
 * through PeerProcess, which enters the peer's network namespace with nsenter. Short helper
 * commands go through Capture, which stays in the sandbox and can still reach kamailio because its
 * control socket is a file path. Registrar and Phone write their configuration first, then start
 * the program and poll until it answers, so callers have to look at Ready() before using them. The
 * kamailio and sipp folders are fixed paths shared by every instance.
 */
#include "testkit/sip_peers/sip_peers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sippeers
{

namespace
{

constexpr const char* kKamDir = "/tmp/qel_kamailio";
constexpr const char* kSippDir = "/tmp/qel_sipp";

std::string PeerNs()
{
    // A std::string must not be built from a null pointer, so an unset variable becomes an empty
    // name.
    const char* ns = std::getenv("UNIT_PEER_NETNS");
    return ns ? ns : "";
}

// Runs a command inside the sandbox (not the peer) and returns its output.
std::string Capture(const std::vector<std::string>& argv)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        // Only standard output enters the pipe; error text goes to /dev/null and cannot be
        // mistaken for an answer.
        dup2(pipefd[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(pipefd[0]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }
    // The parent's write end has to be closed before reading, or read would never report end of
    // file.
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int st = 0;
    // Reaps the child. Its status is dropped, so a command that fails silently looks like one that
    // printed nothing.
    waitpid(pid, &st, 0);
    return out;
}

int CountOf(const std::string& text, const std::string& needle)
{
    int n = 0;
    // Advancing by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

} // namespace

std::string SourceDir()
{
    return QEL_SIP_PEERS_DIR;
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& log,
                         const std::string& cwd)
{
    std::string net = "--net=" + PeerNs();
    pid_ = fork();
    if (pid_ == 0) {
        // A process group of its own lets Stop signal the peer together with the children it
        // starts.
        setpgid(0, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = log.empty() ? open("/dev/null", O_WRONLY)
                              : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> args;
        args.push_back(const_cast<char*>("nsenter"));
        args.push_back(net.data());
        args.push_back(const_cast<char*>("--"));
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp("nsenter", args.data());
        _exit(127);
    }
    // Set from both sides because either process may run first after the fork; the group must
    // exist before Stop signals it.
    if (pid_ > 0)
        setpgid(pid_, pid_);
}

PeerProcess::~PeerProcess()
{
    Stop();
}

bool PeerProcess::Running()
{
    // Polls once without waiting. A child found finished is reaped here and its status kept for
    // later Wait calls.
    return pid_ > 0 && !Wait(0ms);
}

std::optional<int> PeerProcess::Wait(std::chrono::milliseconds timeout)
{
    // waitpid can collect a child only once, so later calls answer from the stored status.
    if (status_)
        return status_;
    if (pid_ <= 0)
        return -1;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0 && errno != EINTR) {
            status_ = -1;
            return status_;
        }
        // Checked after waitpid, so a zero timeout still gets one real look at the child.
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

void PeerProcess::Stop()
{
    if (pid_ <= 0)
        return;
    // With a status stored the pid is already reaped and may belong to another process, so nothing
    // is signalled.
    if (!status_) {
        kill(-pid_, SIGTERM);
        if (!Wait(2000ms)) {
            kill(-pid_, SIGKILL);
            (void)Wait(2000ms);
        }
    }
    // Makes a second Stop, such as the destructor's, do nothing; a stored status stays readable
    // through Wait.
    pid_ = -1;
}

Registrar::Registrar(const std::vector<Account>& accounts, int port)
{
    mkdir(kKamDir, 0700);
    // The accounts live only in a 0600 include of the test's own.
    std::string path = std::string(kKamDir) + "/accounts.cfg";
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string text;
        const char* names[][2] = {
            {"BCAST_USER", "BCAST_PASS"}, {"TALK_USER", "TALK_PASS"}, {"PEER_USER", "PEER_PASS"}};
        for (std::size_t i = 0; i < 3; ++i) {
            // Accounts are matched by position and all six names are always defined. With one
            // account, BCAST gets it while TALK and PEER get "-none-"; a fourth account is
            // ignored.
            Account a = i < accounts.size() ? accounts[i] : Account{"-none-", "-none-"};
            text += std::string("#!define ") + names[i][0] + " \"" + a.user + "\"\n";
            text += std::string("#!define ") + names[i][1] + " \"" + a.password + "\"\n";
        }
        if (fd >= 0) {
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
    }
    // Removes a socket left by an earlier run, so an answer on this path comes from a newly
    // created one.
    unlink((std::string(kKamDir) + "/ctl").c_str());
    // -DD keeps kamailio in the foreground, so the pid held by PeerProcess stays the right one,
    // and -E sends its messages to the log.
    std::vector<std::string> argv{
        "kamailio", "-f",   SourceDir() + "/kamailio.cfg", "-DD", "-E", "-m", "16", "-M", "4",
        "-w",       kKamDir};
    if (port == 5070)
        argv.insert(argv.end(), {"-A", "PORT_5070"});
    proc_.emplace(argv, std::string(kKamDir) + "/kamailio.log");
    // Up to 200 pauses of 25 ms, about 5 s plus the time of the calls; after that ready_ stays
    // false.
    for (int i = 0; i < 200 && !ready_; ++i) {
        if (Rpc("core.uptime").find("uptime") != std::string::npos)
            ready_ = true;
        else
            std::this_thread::sleep_for(25ms);
    }
}

Registrar::~Registrar() = default;

std::string Registrar::Rpc(const std::string& cmd)
{
    return Capture({"kamcmd", "-s", std::string("unix:") + kKamDir + "/ctl", cmd});
}

int Registrar::Bindings(const std::string& user)
{
    std::string out = Capture({"kamcmd", "-s", std::string("unix:") + kKamDir + "/ctl", "ul.lookup",
                               "location", user + "@" + kPeerIp});
    return CountOf(out, "Address:");
}

std::vector<std::string> Registrar::CallIds(const std::string& user)
{
    std::string out = Capture({"kamcmd", "-s", std::string("unix:") + kKamDir + "/ctl", "ul.lookup",
                               "location", user + "@" + kPeerIp});
    std::vector<std::string> ids;
    const std::string key = "Call-ID:";
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        // If nothing follows the label, from is npos and the entry is skipped. "Call-ID: ab12"
        // yields "ab12".
        std::size_t from = out.find_first_not_of(" \t", at + key.size());
        std::size_t to = out.find_first_of("\r\n", from);
        if (from != std::string::npos)
            ids.push_back(out.substr(from, to == std::string::npos ? to : to - from));
    }
    return ids;
}

int Registrar::AllBindings()
{
    return CountOf(Rpc("ul.dump"), "Address:");
}

bool Registrar::AddContact(const std::string& user, const std::string& contact)
{
    // Arguments: table, AOR (the bare user, as a text: the registrar keeps no domains), contact,
    // expires, q, path (unused by this registrar), flags, cflags, methods (all).
    (void)Capture({"kamcmd", "-s", std::string("unix:") + kKamDir + "/ctl", "ul.add", "location",
                   "s:" + user, contact, "3600", "0.5", "x", "0", "0", "65535"});
    // Success means exactly one binding, so a user who already had a different contact gets false.
    return Bindings(user) == 1;
}

Phone::Phone(const std::string& dir, int port, const std::string& source, const std::string& dial)
    : dir_(dir)
{
    (void)Capture({"mkdir", "-p", dir});
    // Recordings of an earlier phone in the same folder would otherwise be returned by Heard.
    ClearHeard();
    std::string listen = std::string(kPeerIp) + ":" + std::to_string(port);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // baresip reads it.
    std::ofstream(dir + "/config")
        << "poll_method epoll\nsip_listen " << listen << "\naudio_player aubridge,x\n"
        << "audio_source aufile," << source << "\naudio_alert aubridge,x\n"
        << "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
        << "module aubridge.so\nmodule sndfile.so\nsnd_path " << dir << "\n"
        << "module_app account.so\nmodule_app menu.so\nrtp_ports 10100-10120\n";
    std::ofstream(dir + "/accounts") << "<sip:3001@" << listen << ">;regint=0;answermode=auto\n";
    std::vector<std::string> argv{"baresip", "-f", dir};
    if (!dial.empty())
        argv.insert(argv.end(), {"-e", "/dial " + dial});
    proc_.emplace(argv, dir + "/baresip.log");
    for (int i = 0; i < 200 && !ready_; ++i) {
        ready_ = Slurp(dir + "/baresip.log").find("baresip is ready") != std::string::npos;
        if (!ready_)
            std::this_thread::sleep_for(25ms);
    }
}

std::string Phone::Heard() const
{
    std::string newest;
    // Picks the greatest matching name in text order, which is the newest as long as the names
    // carry a sortable time. The "-dec.wav" ending selects received audio, and the length test
    // keeps the compare position in range.
    for (const auto& line : [&] {
             std::vector<std::string> v;
             std::istringstream in(Capture({"ls", "-1", dir_}));
             for (std::string l; std::getline(in, l);)
                 v.push_back(l);
             return v;
         }())
        if (line.rfind("dump-", 0) == 0 && line.size() > 8 &&
            line.compare(line.size() - 8, 8, "-dec.wav") == 0 && line > newest)
            newest = line;
    return newest.empty() ? std::string{} : Slurp(dir_ + "/" + newest);
}

void Phone::ClearHeard() const
{
    (void)Capture({"sh", "-c", "rm -f '" + dir_ + "'/dump-*.wav"});
}

long WavLevel(const std::string& wav)
{
    // Demands more than 800 samples, 0.1 s at 8 kHz mono, which also keeps the divisor n above
    // zero.
    if (wav.size() <= 44 + 1600)
        return 0;
    long sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2, ++n) {
        // Joins little-endian bytes, unsigned first to avoid sign extension: 0x38 0xFF becomes
        // 0xFF38, or -200, and adds 200 to the sum.
        auto v = static_cast<int16_t>(static_cast<uint8_t>(wav[i]) |
                                      (static_cast<uint8_t>(wav[i + 1]) << 8));
        sum += v < 0 ? -v : v;
    }
    return sum / static_cast<long>(n);
}

std::string SippDir()
{
    return kSippDir;
}

PeerProcess StartSipp(const SippRun& run, const std::string& log)
{
    mkdir(kSippDir, 0755);
    std::string tone = std::string(kSippDir) + "/tone.wav";
    // The tone is made once and reused: 100 buffers of 160 samples at 8000 Hz last 2 s.
    if (access(tone.c_str(), R_OK) != 0)
        (void)Capture({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=100", "freq=1000",
                       "samplesperbuffer=160", "!", "audio/x-raw,rate=8000,channels=1", "!",
                       "mulawenc", "!", "wavenc", "!", "filesink", "location=" + tone});
    std::vector<std::string> argv{"sipp"};
    if (!run.target.empty())
        argv.push_back(run.target);
    // The 15 s receive limit is shorter than the 20 s overall limit, which -timeout_error turns
    // into a failure.
    argv.insert(argv.end(), {"-sf", SourceDir() + "/sipp/" + run.scenario, "-i", kPeerIp, "-p",
                             std::to_string(run.port), "-m", std::to_string(run.calls), "-d",
                             std::to_string(run.holdMs), "-nostdin", "-timeout", "20s",
                             "-timeout_error", "-recv_timeout", "15000"});
    for (const auto& [k, v] : run.keys)
        argv.insert(argv.end(), {"-key", k, v});
    argv.insert(argv.end(), run.extra.begin(), run.extra.end());
    // Built directly in the caller's object, since PeerProcess cannot be copied. The working
    // folder lets scenarios name tone.wav without a path.
    return PeerProcess(argv, log, kSippDir);
}

} // namespace sippeers
