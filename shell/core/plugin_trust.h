// Which plug-in files a root shell may load: the file and every folder
// above it must be owned by root and not writable by group or others
// (a root-owned sticky folder such as /tmp is accepted). Anyone else loads
// what they like, as their own code.
#ifndef SARVO_SHELL_CORE_PLUGIN_TRUST_H_
#define SARVO_SHELL_CORE_PLUGIN_TRUST_H_

#include <string>

namespace sarvo::shell {

// For euid 0: the check above on the resolved path; *why says what failed.
// Other users: true.
bool IsTrustedPluginFile(const std::string& path, unsigned euid, std::string* why);
// The same for a folder to be scanned.
bool IsTrustedFolder(const std::string& path, unsigned euid, std::string* why);
// Offers every "*.so" below folder to the loader (recursively), skipping
// untrusted files and folders.
void ScanTrustedPluginFolder(const std::string& folder);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_PLUGIN_TRUST_H_
