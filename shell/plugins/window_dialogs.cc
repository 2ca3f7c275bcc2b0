/*
 * Runs modal GTK boxes for messages, files and folders, and converts their text parameters into
 * what GTK expects. The dialogs run through CShellApp::RunDialog, with Cancel as the answer passed
 * for a quit, and are destroyed before the function returns. RunFileDialog builds its filters with
 * ParseFilter and CaseFoldPattern, then checks each accepted choice with RefusedChoice. A refused
 * choice is explained by TellRefusal and the same chooser runs again, until a choice passes, the
 * user cancels or the program quits.
 */
#include "shell/plugins/window_dialogs.h"

#include <sys/stat.h>

#include "common/utf.h"
#include "shell/core/shell_app.h"

namespace sarvo::shell {

namespace {

// Changes ASCII letters only, whatever the locale, so keywords such as "INFORMATION" match under a
// Turkish locale too.
std::string Lower(std::string s) {
  for (char& c : s) c = g_ascii_tolower(c);
  return s;
}

// A Yes/No question has no dismissal: Escape and the close button do nothing.
gboolean RefuseDelete(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

}  // namespace

// An empty or unknown icon word falls back on the box type: "yesno" with "" gives the question
// icon, "okcancel" with "" the information icon.
const char* MessageBoxIcon(const std::string& type, const std::string& icon) {
  const std::string i = Lower(icon);
  if (i == "information") return "dialog-information";
  if (i == "error") return "dialog-error";
  if (i == "warning") return "dialog-warning";
  if (i == "question") return "dialog-question";
  return Lower(type) == "yesno" ? "dialog-question" : "dialog-information";
}

BoxAnswer RunMessageBox(GtkWindow* owner, const std::string& caption, const std::string& text_in,
                        const std::string& type_in, const std::string& icon) {
  const std::string type = Lower(type_in);
  // "\r\n" is a line break.
  std::string text;
  for (size_t i = 0; i < text_in.size(); ++i) {
    // Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", and a lone CR stays.
    if (text_in[i] == '\r' && i + 1 < text_in.size() && text_in[i + 1] == '\n') continue;
    text += text_in[i];
  }
  // An unknown type keeps this default, a box with only OK.
  GtkButtonsType buttons = GTK_BUTTONS_OK;
  if (type == "okcancel") buttons = GTK_BUTTONS_OK_CANCEL;
  if (type == "yesno") buttons = GTK_BUTTONS_YES_NO;
  // The message kind below is derived from the icon name, so the two agree even when the icon was
  // a fallback.
  const std::string icon_name = MessageBoxIcon(type, icon);
  GtkMessageType kind = GTK_MESSAGE_INFO;
  if (icon_name == "dialog-error") kind = GTK_MESSAGE_ERROR;
  if (icon_name == "dialog-warning") kind = GTK_MESSAGE_WARNING;
  if (icon_name == "dialog-question") kind = GTK_MESSAGE_QUESTION;
  // The text goes through "%s", so a percent sign in it is shown and not read as a format.
  GtkWidget* box = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, kind, buttons, "%s",
                                          text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
  // GTK 3 hides the icon of message dialogs; set it explicitly.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* image = gtk_image_new_from_icon_name(icon_name.c_str(), GTK_ICON_SIZE_DIALOG);
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), image);
  gtk_widget_show(image);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  // Return answers the first button (OK, or Yes).
  const int first = buttons == GTK_BUTTONS_YES_NO ? GTK_RESPONSE_YES : GTK_RESPONSE_OK;
  gtk_dialog_set_default_response(GTK_DIALOG(box), first);
  if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), first)) {
    gtk_widget_grab_focus(b);
  }
  if (buttons == GTK_BUTTONS_YES_NO) {
    // Asks the window manager to leave out the close button; the handler below covers close
    // requests that come anyway.
    gtk_window_set_deletable(GTK_WINDOW(box), FALSE);
    g_signal_connect(box, "delete-event", G_CALLBACK(RefuseDelete), nullptr);
  }
  // A quit (SIGTERM, the session's end) answers it as its close button.
  CShellApp& app = CShellApp::Get();
  int answer;
  // A Yes/No box runs again after any other response. It also stops when the box is no longer
  // visible or the program quits, since a quit would otherwise loop here forever. Other boxes run
  // once.
  do {
    answer = app.RunDialog(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  } while (buttons == GTK_BUTTONS_YES_NO && answer != GTK_RESPONSE_YES &&
           answer != GTK_RESPONSE_NO && gtk_widget_get_visible(box) && !app.quitting());
  gtk_widget_destroy(box);
  switch (answer) {
    case GTK_RESPONSE_OK: return BoxAnswer::kOk;
    case GTK_RESPONSE_YES: return BoxAnswer::kYes;
    case GTK_RESPONSE_NO: return BoxAnswer::kNo;
    case GTK_RESPONSE_CANCEL:
    case GTK_RESPONSE_DELETE_EVENT:
      // Closing an OK box is its OK; an OK/Cancel box's is Cancel.
      if (buttons == GTK_BUTTONS_OK) return BoxAnswer::kOk;
      if (buttons == GTK_BUTTONS_OK_CANCEL) return BoxAnswer::kCancel;
      // A Yes/No box gets here when a quit ended it without an answer.
      return BoxAnswer::kNone;
    default:
      return BoxAnswer::kNone;
  }
}

// The text is a list of NUL-separated pairs, a name and its patterns split by semicolons.
// "Text\0*.txt;*.md\0\0" gives one filter named "Text" with the patterns "*.txt" and "*.md".
std::vector<FileFilter> ParseFilter(const std::u16string& filter) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= filter.size(); ++i) {
    if (i == filter.size() || filter[i] == u'\0') {
      // An empty piece counts when a NUL ends it, which keeps names and patterns paired. Nothing
      // after the last NUL is no piece.
      if (i > start || i < filter.size()) {
        parts.push_back(sarvo::Utf16ToUtf8(filter.substr(start, i - start)));
      }
      start = i + 1;
    }
  }
  // A trailing NUL pair ends the list.
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  std::vector<FileFilter> out;
  // Steps by pairs, so a last name without patterns is dropped.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty() && parts[i + 1].empty()) break;
    FileFilter f;
    f.name = parts[i];
    gchar** globs = g_strsplit(parts[i + 1].c_str(), ";", -1);
    for (gchar** g = globs; *g; ++g) {
      gchar* t = g_strstrip(*g);
      // Blank patterns are skipped, so "*.a; ;*.b" gives two.
      if (*t) f.patterns.push_back(t);
    }
    g_strfreev(globs);
    // A filter without patterns would match no file, so it is left out.
    if (!f.patterns.empty()) out.push_back(std::move(f));
  }
  return out;
}

// Makes a glob match ASCII letters in either case: "*.txt" becomes "*.[tT][xX][tT]". Letters
// already inside brackets are copied as they are, because a nested bracket would break the class,
// so "[a-c]" still matches lower case only.
std::string CaseFoldPattern(const std::string& pattern) {
  std::string out;
  bool in_class = false;
  for (char c : pattern) {
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    if (!in_class && g_ascii_isalpha(c)) {
      out += '[';
      out += g_ascii_tolower(c);
      out += g_ascii_toupper(c);
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

GtkWidget* NewChooser(GtkWindow* owner, const std::string& title, GtkFileChooserAction action,
                      const char* accept) {
  // The button list is variadic, pairs of label and response closed by the nullptr.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.empty() ? nullptr : title.c_str(), owner, action, "_Cancel", GTK_RESPONSE_CANCEL,
      accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The callers read plain path names, which a remote location may not have.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

// Tells why the choice was refused, over the chooser.
void TellRefusal(GtkWidget* chooser, const std::string& text) {
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(chooser), GTK_DIALOG_MODAL,
                                          GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(GTK_WINDOW(chooser)));
  CShellApp::Get().RunDialog(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  gtk_widget_destroy(box);
}

}  // namespace

// Returns the message for the first path that fails, or an empty string when all pass. An existing
// folder is refused and any other existing path passes. For a missing path the parent folder must
// exist in either mode, so a new file in an existing folder passes only when must_exist is false.
std::string RefusedChoice(const std::vector<std::string>& paths, bool must_exist) {
  for (const std::string& path : paths) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return path + "\nThis is a folder.\nChoose a file.";
      continue;
    }
    gchar* folder = g_path_get_dirname(path.c_str());
    const bool folder_there = stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
    g_free(folder);
    if (!folder_there) return path + "\nPath does not exist.\nCheck the path and try again.";
    if (must_exist) return path + "\nFile not found.\nCheck the file name and try again.";
  }
  return std::string();
}

bool RunFileDialog(GtkWindow* owner, const FileDialogOptions& o, std::vector<std::string>* paths) {
  paths->clear();
  // GTK's save action takes a single file, so a request for several files uses the open action
  // even in save mode.
  const bool save = o.save_mode && !o.multi;
  GtkWidget* dialog = NewChooser(owner, o.title,
                                 save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                 save ? "_Save" : "_Open");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, o.multi ? TRUE : FALSE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, o.overwrite_prompt);
  if (!o.init_dir.empty()) gtk_file_chooser_set_current_folder(chooser, o.init_dir.c_str());
  for (const FileFilter& f : ParseFilter(o.filter)) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& p : f.patterns) {
      // GTK compares patterns with regard to case, so "*.txt" alone would hide "A.TXT".
      gtk_file_filter_add_pattern(filter, CaseFoldPattern(p).c_str());
    }
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // The overwrite question replaces the must-exist rule (one flag or the
  // other for a single file).
  const bool must_exist = o.file_must_exist && (o.multi || !o.overwrite_prompt);
  // A quit cancels it (and its refusal), and no choice is taken after it.
  CShellApp& app = CShellApp::Get();
  bool ok = false;
  while (app.RunDialog(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL) == GTK_RESPONSE_ACCEPT) {
    // Removes the paths of a refused round before the new ones are added.
    paths->clear();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      paths->push_back(static_cast<char*>(f->data));
      // The caller owns both the names and the list, so each name is freed once copied.
      g_free(f->data);
    }
    g_slist_free(files);
    const std::string refused = RefusedChoice(*paths, must_exist);
    if (refused.empty()) {
      // An accepted but empty selection counts as no choice.
      ok = !paths->empty();
      break;
    }
    TellRefusal(dialog, refused);
    if (app.quitting()) break;
  }
  gtk_widget_destroy(dialog);
  // Paths from a refused choice must not reach the caller when the result is false.
  if (!ok) paths->clear();
  return ok;
}

// On false, *path keeps its old value, unlike RunFileDialog, which empties its list.
bool RunFolderDialog(GtkWindow* owner, const std::string& title, const std::string& init_dir,
                     bool new_folder_button, std::string* path) {
  GtkWidget* dialog =
      NewChooser(owner, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_create_folders(chooser, new_folder_button ? TRUE : FALSE);
  if (!init_dir.empty()) gtk_file_chooser_set_current_folder(chooser, init_dir.c_str());
  bool ok = CShellApp::Get().RunDialog(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL) ==
            GTK_RESPONSE_ACCEPT;
  if (ok) {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    // A selection without a local path gives null, which is treated like a cancel.
    ok = name != nullptr;
    if (name) *path = name;
    g_free(name);
  }
  gtk_widget_destroy(dialog);
  return ok;
}

}  // namespace sarvo::shell
