// Firewall rules through one long-lived "iptables-restore --noflush": a rule per request without
// a new process, and the same rules as the iptables command makes them.
#pragma once

extern "C" {

// Applies one iptables command (argv as for execvp, argv[0] "iptables"): 0 applied, 1 refused
// by the firewall or not confirmed, -1 when the feed cannot take it (the caller runs argv).
int RtpRuleFeedApply(const char* const* argv) noexcept;

// Ends the feed's process; the next rule starts it again.
void RtpRuleFeedStop() noexcept;
}
