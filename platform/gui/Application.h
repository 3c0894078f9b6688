#pragma once
// The application object of a window program: it starts the window system (without handing it
// the program's command line; the window system's own environment variables, such as
// QT_QPA_PLATFORM=offscreen, still apply), marks its thread as the main thread, runs the message
// loop, which also runs the work other threads hand to the main thread, owns the program's
// windows and handles exceptions that escape a handler, posted work or the loop by showing
// their message.
//
//   int main()
//   {
//     ferrowire::gui::Application app;
//     app.CreateForm<TfrmMain>();
//     return app.Run();
//   }

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/Form.h"
#include "platform/rtl/Exceptions.h"

namespace ferrowire::gui {

class Application {
 public:
  Application();
  // Destroys the windows (the last created first), then stops the window system.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  static bool Exists();
  // The application object; raises WindowError when there is none.
  static Application& Instance();

  // Creates a window of class T and loads its stored layout; the application owns it. The first
  // window created is the main window.
  template <class T, class... A>
  T& CreateForm(A&&... args)
  {
    FormPtr<T> form = Form::Create<T>(std::forward<A>(args)...);
    T& result = *form;
    AddForm(FormPtr<Form>(form.release()));
    return result;
  }
  Form* MainForm() const { return MainForm_; }

  // Shows the main window and runs the message loop until the main window closes or Terminate
  // is called. Returns the loop's exit code.
  int Run();
  // Ends the message loop.
  void Terminate();
  bool Terminated() const { return Terminated_; }

  // Runs the window events and main-thread work that are waiting, without waiting.
  void ProcessMessages();
  // Runs the message loop until done() is true or timeoutMs passed; returns done().
  bool RunUntil(const std::function<bool()>& done, int64_t timeoutMs);

  // Receives every exception that escapes a handler, posted work or the loop. Unset, the
  // exception's message is shown in a message box.
  std::function<void(const Exception& e)> OnException;
  void HandleException(const Exception& e);
  // Shows the message in a modal message box titled Title.
  void ShowException(const Exception& e);

  // The title of message boxes: the program's file name unless set.
  std::string Title;

 private:
  struct Impl;

  void AddForm(FormPtr<Form> form);
  void Wake();

  std::unique_ptr<Impl> Impl_;
  std::vector<FormPtr<Form>> Forms_;
  Form* MainForm_ = nullptr;
  bool Terminated_ = false;
};

// Runs fn; an exception that escapes it goes to the application's exception handling (to
// standard error when there is no application object).
void RunGuarded(const std::function<void()>& fn);
// Hands the exception in flight to the application's exception handling.
void HandleCurrentException();

}  // namespace ferrowire::gui
