// The window plug-in's dialogs: message boxes, file and folder choosers
// (GTK), and the pieces of them that need no display.
#ifndef SARVO_SHELL_PLUGINS_WINDOW_DIALOGS_H_
#define SARVO_SHELL_PLUGINS_WINDOW_DIALOGS_H_

#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

namespace sarvo::shell {

enum class BoxAnswer { kOk, kCancel, kYes, kNo, kNone };

// type "ok" | "okCancel" | "yesNo", icon "information" | "error" |
// "warning" | "question" (any case; others take the defaults). Modal; a
// Yes/No box cannot be dismissed without an answer.
BoxAnswer RunMessageBox(GtkWindow* owner, const std::string& caption, const std::string& text,
                        const std::string& type, const std::string& icon);
// The icon name RunMessageBox shows for type and icon.
const char* MessageBoxIcon(const std::string& type, const std::string& icon);

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // as written, ";"-separated in the filter
};
// "description NUL patterns NUL ..." pairs; an odd tail is dropped.
std::vector<FileFilter> ParseFilter(const std::u16string& filter);
// A glob that matches regardless of letter case: "*.svf" -> "*.[sS][vV][fF]".
std::string CaseFoldPattern(const std::string& pattern);

struct FileDialogOptions {
  std::string title;
  std::u16string filter;
  std::string init_dir;
  bool multi = false;
  bool file_must_exist = false;
  bool overwrite_prompt = false;
  bool save_mode = false;
};
// Why a choice cannot be taken, as the dialog tells it (empty: it can).
// Every chosen file's folder must be there; with must_exist the file too.
// GTK's chooser takes any name typed into its location entry.
std::string RefusedChoice(const std::vector<std::string>& paths, bool must_exist);

// False when cancelled; otherwise the chosen full paths in the dialog's
// order (one unless multi). A refused choice is told and the dialog stays.
bool RunFileDialog(GtkWindow* owner, const FileDialogOptions& options,
                   std::vector<std::string>* paths);
bool RunFolderDialog(GtkWindow* owner, const std::string& title, const std::string& init_dir,
                     bool new_folder_button, std::string* path);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_WINDOW_DIALOGS_H_
