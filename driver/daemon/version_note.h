// The maker and version of sarvod, stored in an ELF note section
// (".note.sarvo", owner "Sarvo", type 1, descriptor "Nordvane\0" then
// "0.1.6\0") so the plug-in can check a binary without running it.
#ifndef SARVO_DRIVER_DAEMON_VERSION_NOTE_H_
#define SARVO_DRIVER_DAEMON_VERSION_NOTE_H_

namespace sarvo {

inline constexpr char kDriverCompanyName[] = "Nordvane";
inline constexpr char kDriverVersion[] = "0.1.6";
inline constexpr char kVersionNoteSection[] = ".note.sarvo";
inline constexpr char kVersionNoteOwner[] = "Sarvo";
inline constexpr unsigned kVersionNoteType = 1;

}  // namespace sarvo

#endif  // SARVO_DRIVER_DAEMON_VERSION_NOTE_H_
