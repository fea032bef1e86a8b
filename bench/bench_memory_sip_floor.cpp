// The telephony floor of bench_memory: a bare liblinphone core from the unit's own
// linphonerc that registers the same two accounts and does nothing else. Prints
// "registered" once both are, then iterates the stack until it is killed. No call and no
// audio: bench_memory, which runs it, says what the comparison leaves out. With
// QEL_GIVE_BACK_PAGES set it gives back the pages of the libraries the unit never runs, as
// sip_agent does, once both accounts are registered.
//
//   bench_memory_sip_floor SERVER USER PASSWORD [USER PASSWORD...]
#include "sip_control/sip_stack_pages.h"

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <linphone/core.h>
#include <string>
#include <thread>

namespace
{

std::atomic<int> gRegistered{0};

void OnRegistration(LinphoneCore* /*lc*/, LinphoneProxyConfig* /*cfg*/,
                    LinphoneRegistrationState st, const char* /*msg*/)
{
    if (st == LinphoneRegistrationOk)
        ++gRegistered;
}

bool AddAccount(LinphoneCore* lc, const std::string& server, const char* user, const char* pw)
{
    const std::string identity = std::string("sip:") + user + "@" + server;
    LinphoneAddress* addr = linphone_address_new(identity.c_str());
    if (!addr)
        return false;
    LinphoneAuthInfo* ai = linphone_auth_info_new(user, user, pw, nullptr, nullptr, nullptr);
    linphone_core_add_auth_info(lc, ai);
    linphone_auth_info_unref(ai);
    LinphoneProxyConfig* cfg = linphone_core_create_proxy_config(lc);
    linphone_proxy_config_set_identity_address(cfg, addr);
    linphone_proxy_config_set_server_addr(cfg, ("sip:" + server).c_str());
    linphone_proxy_config_set_expires(cfg, 60);
    linphone_proxy_config_enable_register(cfg, TRUE);
    linphone_address_unref(addr);
    const bool ok = linphone_core_add_proxy_config(lc, cfg) == 0;
    linphone_proxy_config_unref(cfg);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: %s SERVER USER PASSWORD [USER PASSWORD...]\n", argv[0]);
        return 2;
    }
    const std::string server = argv[1];
    const int accounts = (argc - 2) / 2;
    LinphoneFactory* f = linphone_factory_get();
    const char* dir = "/tmp/qel_bench_sip_floor";
    (void)!system("mkdir -p /tmp/qel_bench_sip_floor");
    linphone_factory_set_data_dir(f, dir);
    linphone_factory_set_config_dir(f, dir);
    linphone_factory_set_download_dir(f, dir);
    // QEL_MSPLUGINS_DIR: the folder of media plugins, as the unit sets it; else the stack's own.
    if (const char* plugins = std::getenv("QEL_MSPLUGINS_DIR"))
        linphone_factory_set_msplugins_dir(f, plugins);
    LinphoneCoreCbs* cbs = linphone_factory_create_core_cbs(f);
    linphone_core_cbs_set_registration_state_changed(cbs, OnRegistration);
    LinphoneCore* lc =
        linphone_factory_create_core_3(f, nullptr, "/etc/qel/sip/linphonerc", nullptr);
    if (!lc) {
        linphone_core_cbs_unref(cbs);
        std::fprintf(stderr, "no core\n");
        return 1;
    }
    linphone_core_add_callbacks(lc, cbs);
    linphone_core_cbs_unref(cbs);
    if (linphone_core_start(lc) != 0) {
        linphone_core_unref(lc);
        std::fprintf(stderr, "core not started\n");
        return 1;
    }
    for (int i = 0; i < accounts; ++i)
        if (!AddAccount(lc, server, argv[2 + 2 * i], argv[3 + 2 * i])) {
            std::fprintf(stderr, "account %s refused\n", argv[2 + 2 * i]);
            linphone_core_unref(lc);
            return 1;
        }
    const bool giveBack = std::getenv("QEL_GIVE_BACK_PAGES") != nullptr;
    bool said = false;
    for (;;) {
        linphone_core_iterate(lc);
        if (!said && gRegistered >= accounts) {
            if (giveBack)
                (void)sip::GiveBackLibraryPages(sip::kStackLibrariesInUse);
            std::printf("registered\n");
            std::fflush(stdout);
            said = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
