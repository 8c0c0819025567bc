// File and message dialogs for the page, modal to the calling window. Open and save answer the
// chosen path (a list for a multiple choice), or null when the user cancels; the save dialog
// asks before it lets a file be replaced. Message dialogs answer whether the user accepted.

#include "shell/application_impl.h"
#include "shell/plugins/args.h"
#include "shell/plugins/plugins.h"

#include <fmt/format.h>

namespace tavrin::shell::plugins {

namespace {

using json = nlohmann::json;

// Null when no window has this label; the dialog then opens without a parent.
GtkWindow* parent_of(Application::Impl& impl, const std::string& label) {
  Window* w = impl.find(label);
  return w ? GTK_WINDOW(w->window) : nullptr;
}

void add_filters(GtkFileChooser* chooser, const json& filters) {
  if (!filters.is_array()) return;
  for (const json& f : filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", "").c_str());
    if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
      for (const json& e : *exts) {
        // Entries of the wrong type are skipped one by one, so a bad extension does not cost the
        // filter its other patterns.
        if (!e.is_string()) continue;
        const std::string ext = e.get<std::string>();
        // Patterns match case-sensitively; both cases are offered, as users name files either way.
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        // "png" gives *.png and *.PNG; "7" is the same in upper case and gives one pattern.
        gchar* upper = g_ascii_strup(ext.c_str(), -1);
        if (ext != upper) gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
        g_free(upper);
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Opens a file chooser; answers when the user has decided.
void choose(Application::Impl& impl, const Invocation& call, std::string_view command, Responder reply) {
  const json& options = value_arg(call.args, "options");
  // The value() lookups below work only on an object, so absent options or another kind become an
  // empty one and each default applies.
  const json opts = options.is_object() ? options : json::object();
  const bool save = command == "save";
  // Saving overrides both flags: a save dialog picks one file, even if the page also asks for a
  // directory or several files.
  const bool directory = !save && opts.value("directory", false);
  const bool multiple = !save && opts.value("multiple", false);
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = opts.value("title", save ? "Save File" : directory ? "Open Folder" : "Open File");
  // The native chooser is a plain object, not a widget that GTK owns. The reference returned here
  // is ours and keeps the dialog alive until the response handler drops it.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent_of(impl, call.window), action,
                                                             save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, opts.value("canCreateDirectories", true) ? TRUE : FALSE);
  add_filters(chooser, opts.value("filters", json::array()));
  if (auto d = opts.find("defaultPath"); d != opts.end() && d->is_string()) {
    const std::string path = d->get<std::string>();
    // An existing folder is opened as it is. Otherwise a save path is split, as the file may not
    // exist yet: /home/u/a.txt opens /home/u with a.txt as the suggested name. A bare a.txt has
    // "." as its folder, so only the name is set.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      gchar* dir = g_path_get_dirname(path.c_str());
      gchar* base = g_path_get_basename(path.c_str());
      if (g_path_is_absolute(path.c_str())) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  // What the handler needs after this function has returned. It lives on the heap, and the signal
  // closure's destroy callback deletes it.
  struct Pending {
    Responder reply;
    bool multiple;
  };
  g_signal_connect_data(
      native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // Starts as JSON null, which is the answer for any response but accept.
        json answer;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          json paths = json::array();
          for (GSList* f = files; f; f = f->next) paths.push_back(static_cast<char*>(f->data));
          // The list and its strings belong to the caller; the paths were copied into the JSON
          // array before this.
          g_slist_free_full(files, g_free);
          if (p->multiple) {
            // A multiple choice answers a list even when one file was picked, so the page sees the
            // same shape each time.
            answer = paths;
          } else if (!paths.empty()) {
            answer = paths[0];
          }
        }
        p->reply.resolve(answer);
        // Gives up the reference taken at creation. Once the dialog goes, so does its closure, and
        // Pending with it.
        g_object_unref(dialog);
      }),
      new Pending{std::move(reply), multiple}, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      GConnectFlags{});
  // Returns at once; the page's reply waits for the response signal.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// The buttons of a message dialog: "Ok", "OkCancel", "YesNo", or custom labels.
struct Buttons {
  std::string ok;
  // Without a value the dialog has a single button.
  std::optional<std::string> cancel;
};

// Later steps override earlier ones: the named set, then custom labels, then the two separate
// label arguments. "YesNo" with an okButtonLabel of "Delete" gives "Delete" and "_No".
Buttons buttons_of(const json& args) {
  Buttons b{"_OK", std::nullopt};
  const json& buttons = value_arg(args, "buttons");
  // Comparing JSON of another type with a text is simply false, so an object or null falls through
  // to the next checks. The underscore in a label marks its mnemonic key.
  if (buttons == "OkCancel") b = {"_OK", "_Cancel"};
  if (buttons == "YesNo") b = {"_Yes", "_No"};
  if (buttons.is_object()) {
    if (auto c = buttons.find("OkCustom"); c != buttons.end() && c->is_string())
      b = {c->get<std::string>(), std::nullopt};
    // Needs exactly two texts, accept first and cancel second; anything else leaves the buttons as
    // they were.
    if (auto c = buttons.find("OkCancelCustom");
        c != buttons.end() && c->is_array() && c->size() == 2 && (*c)[0].is_string() && (*c)[1].is_string()) {
      b = {(*c)[0].get<std::string>(), (*c)[1].get<std::string>()};
    }
  }
  if (auto ok = value_arg(args, "okButtonLabel"); ok.is_string()) b.ok = ok.get<std::string>();
  // This also adds a cancel button where the chosen set had none.
  if (auto cancel = value_arg(args, "cancelButtonLabel"); cancel.is_string()) b.cancel = cancel.get<std::string>();
  return b;
}

void message(Application::Impl& impl, const Invocation& call, std::string_view command, Responder reply) {
  auto text = text_arg(call.args, command, "message");
  if (!text) return reply.reject(text.error());
  const json& kind = value_arg(call.args, "kind");
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                                                : GTK_MESSAGE_INFO;
  const Buttons buttons = buttons_of(call.args);
  // The text goes in through "%s" because the call takes a printf format: a "%" written by the
  // page must not be read as a directive. GTK adds no buttons of its own, as the labels come from
  // buttons_of.
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(impl, call.window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                             "%s", text->c_str());
  const json& title = value_arg(call.args, "title");
  gtk_window_set_title(GTK_WINDOW(dialog), title.is_string() ? title.get<std::string>().c_str() : "Tavrin");
  if (buttons.cancel) gtk_dialog_add_button(GTK_DIALOG(dialog), buttons.cancel->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), buttons.ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        // Accepted means the OK response alone. The cancel button, Escape and closing the window
        // arrive as other responses and answer false.
        static_cast<Responder*>(data)->resolve(response == GTK_RESPONSE_OK);
        // GTK holds its own reference to a top-level window, so it has to be destroyed, not just
        // unreferenced. That also releases the closure and the Responder it owns.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new Responder(std::move(reply)), +[](gpointer data, GClosure*) { delete static_cast<Responder*>(data); },
      GConnectFlags{});
  gtk_widget_show(dialog);
}

}  // namespace

void install_dialog(Application& app) {
  // The handler keeps this bare pointer, so the application's internals must outlive the plugin.
  Application::Impl* impl = &app.internals();
  app.add_plugin("dialog", [impl](std::string_view command, const Invocation& call, Responder reply) {
    if (command == "open" || command == "save") {
      choose(*impl, call, command, std::move(reply));
    } else if (command == "message") {
      message(*impl, call, command, std::move(reply));
    } else {
      return false;
    }
    // True says the command was recognised, not that it has finished; the answer may come much
    // later.
    return true;
  });
}

}  // namespace tavrin::shell::plugins
