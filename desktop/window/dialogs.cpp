/*
 * Shows dialog plans as modal GTK message dialogs and runs the update-result flow. run_dialog
 * builds a dialog from a plan, blocks until the user answers, destroys it and returns the
 * response. show_update_result collects the localized texts and the download URL. After an
 * accepted update dialog, show_update_dialog tries to open that URL and, if the launch fails,
 * shows a second dialog carrying the URL.
 */
#include "window/dialogs.hpp"

#include "i18n/i18n.hpp"
#include "updates/texts.hpp"

namespace quillet::window {

namespace {

// Information has no case of its own and falls through to the info type after the switch.
GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Question:
      return GTK_MESSAGE_QUESTION;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
    case DialogKind::Information:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// Builds the dialog, runs it until answered, destroys it and returns the response.
int run_dialog(GtkWindow* parent, const DialogPlan& plan) {
  // "%s": the primary text (a device name, say) is never a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(plan.kind),
                                             GTK_BUTTONS_NONE, "%s", plan.primary.c_str());
  g_object_set(dialog, "secondary-text", plan.secondary.c_str(), nullptr);
  for (const DialogButton& button : plan.buttons) {
    // Buttons are added in plan order, which fixes their order in the dialog.
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.text.c_str(), button.response);
  }
  if (plan.default_response) {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), *plan.default_response);
  }
  // gtk_dialog_run blocks in a nested main loop until a button is pressed or the dialog is closed;
  // closing gives a response id that matches none of the plan's buttons.
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  // The response was already read, so the dialog can be destroyed before returning.
  gtk_widget_destroy(dialog);
  return response;
}

// Opens `uri` with the desktop's handler, as gtk_show_uri_on_window does, but synchronously:
// GTK 3.24 launches asynchronously and reports success before the launch has failed.
bool open_uri(GtkWindow* parent, const std::string& uri) {
  // The display and screen come from the parent, so parent must not be null here.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(parent));
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
  gdk_app_launch_context_set_screen(context, gtk_widget_get_screen(GTK_WIDGET(parent)));
  // The current event time is passed along with the launch request.
  gdk_app_launch_context_set_timestamp(context, gtk_get_current_event_time());
  GError* error = nullptr;
  const bool opened =
      g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(context), &error);
  // Only success or failure reaches the caller, so the error is cleared here.
  g_clear_error(&error);  // the reason is not shown
  g_object_unref(context);
  return opened;
}

}  // namespace

bool confirm_remove_device(MainWindow& window, std::string_view name) {
  // Any answer other than Remove, including closing the dialog, keeps the device.
  return run_dialog(window.window.get(), remove_device_plan(name)) == kAccept;
}

void show_update_dialog(MainWindow& window, const updates::UpdateCheckResult& result,
                        UpdateTexts texts, const std::string& download_url,
                        std::string open_manually) {
  const int response =
      run_dialog(window.window.get(), update_result_plan(result, std::move(texts)));
  // Only an available update whose Download button was pressed goes on to open the page.
  if (!std::holds_alternative<updates::UpdateCheckResult::Available>(result.value) ||
      response != kAccept) {
    return;
  }
  if (open_uri(window.window.get(), download_url)) return;
  // When the launch fails, the second dialog shows the open-manually text, which contains the URL.
  run_dialog(window.window.get(), open_failed_plan(std::move(open_manually)));
}

void show_update_result(MainWindow& window, const updates::UpdateCheckResult& result) {
  updates::ResultTexts texts = updates::result_texts(result);
  // The URL is computed once, so the page that is opened and the URL in the fallback text are
  // always the same.
  const std::string url = updates::download_page_url(i18n::current_locale());
  show_update_dialog(window, result, {std::move(texts.title), std::move(texts.text)}, url,
                     updates::open_manually_text(url));
}

void show_error_dialog(std::string_view title, std::string_view message) {
  // The dialog needs GTK, which may not be initialized yet; if no display can be opened, the
  // dialog is skipped.
  if (!gtk_init_check(nullptr, nullptr)) return;
  // A null parent gives a dialog that belongs to no window.
  run_dialog(nullptr, error_plan(title, message));
}

}  // namespace quillet::window
