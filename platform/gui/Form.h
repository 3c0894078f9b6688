#pragma once
// A window whose stored layout is applied when it is created.
//
// A window class names its layout (a file embedded with ferrowire_embed_layout), registers the
// handlers the layout names and the fields to bind to its objects, in its constructor:
//
//   class TfrmMain : public gui::Form {
//    public:
//     TfrmMain() : Form("Fmain.layout")
//     {
//       Handler("FormCreate", &TfrmMain::FormCreate);
//       Handler("btnStartClick", &TfrmMain::btnStartClick);
//       Bind("btnStart", btnStart);
//       Bind("server", server);
//     }
//     void FormCreate(rtl::Component* Sender);
//     void btnStartClick(rtl::Component* Sender);
//     gui::Button* btnStart = nullptr;
//     TvxrServer* server = nullptr;        // a component: owned by the window
//   };
//
// Form::Create<T>() (or Application::CreateForm<T>()) constructs it, then loads it: the window's
// own stored properties, then its controls (each created, named and given its properties, then
// its children), then its components (see rtl::LoadComponents: created and bound, properties
// applied with Loading on, loaded steps in stored order), then OnCreate. Destruction runs
// OnDestroy, frees the components (the last created first) and then the controls.
//
// Stored properties of the window (at the layout's window level): Caption, Left, Top,
// ClientWidth, ClientHeight, Position (Designed, ScreenCenter), Font.Name, Font.Size, OnCreate,
// OnDestroy, OnShow, OnClose.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/Controls.h"
#include "platform/rtl/Component.h"
#include "platform/rtl/Persistence.h"

class QWidget;

namespace ferrowire::gui {

enum class Position { Designed, ScreenCenter };
// What closing a window does: hide it (the main window's hiding ends the message loop), or keep
// it open.
enum class CloseAction { Hide, Keep };
using CloseEvent = std::function<void(rtl::Component* sender, CloseAction& action)>;

class Form;
// Runs the window's destruction steps (OnDestroy, components) before deleting it.
struct FormDeleter {
  void operator()(Form* form) const;
};
template <class T>
using FormPtr = std::unique_ptr<T, FormDeleter>;

class Form : public rtl::Component {
 public:
  // Constructs a T and loads its layout. Needs the application object.
  template <class T, class... A>
  static FormPtr<T> Create(A&&... args)
  {
    FormPtr<T> form(new T(std::forward<A>(args)...));
    form->Load();
    return form;
  }
  ~Form() override;

  const std::string& LayoutName() const { return LayoutName_; }
  QWidget* Widget() const;

  std::string Caption() const;
  void SetCaption(const std::string& value);
  int Left() const;
  int Top() const;
  int ClientWidth() const;
  int ClientHeight() const;
  void SetLeft(int value);
  void SetTop(int value);
  void SetClientWidth(int value);
  void SetClientHeight(int value);
  gui::Position GetPosition() const { return Position_; }
  void SetPosition(gui::Position value) { Position_ = value; }
  std::string FontName() const;
  void SetFontName(const std::string& value);
  int FontSize() const;
  void SetFontSize(int points);

  void Show();
  void Hide();
  bool Visible() const;
  // Closes the window as the user does: OnClose decides; the main window's closing ends the
  // message loop.
  void Close();

  // Renders the window with its controls into a PNG file; raises WindowError when it cannot be
  // written.
  void SaveScreenshot(const std::string& path) const;

  // The window's controls and components by name, or nullptr.
  Control* FindControl(std::string_view name) const;
  rtl::Component* FindComponent(std::string_view name) const;
  // The control or component of that name, which must be a T; raises rtl::LayoutError.
  template <class T>
  T& Get(std::string_view name) const
  {
    rtl::Component* found = FindControl(name);
    if (found == nullptr) found = FindComponent(name);
    T* typed = dynamic_cast<T*>(found);
    if (typed == nullptr) MissingObject(name, found != nullptr);
    return *typed;
  }
  // The controls placed directly in the window.
  const std::vector<Control*>& Controls() const { return Children_.Controls(); }
  // The components in stored order.
  const std::vector<std::unique_ptr<rtl::Component>>& Components() const { return Components_; }

  NotifyEvent OnCreate;
  NotifyEvent OnDestroy;
  NotifyEvent OnShow;
  CloseEvent OnClose;

 protected:
  // layoutName: the embedded layout resource; empty for a window without one.
  explicit Form(std::string layoutName);

  // Registers a handler method under name, for the layout to bind events to.
  template <class C, class... Args>
  void Handler(std::string name, void (C::*method)(Args...))
  {
    C* self = static_cast<C*>(this);
    Handlers_.Add<void(Args...)>(std::move(name),
                                 std::function<void(Args...)>([self, method](Args... args) {
                                   (self->*method)(std::forward<Args>(args)...);
                                 }));
  }
  template <class Sig>
  void Handler(std::string name, std::function<Sig> handler)
  {
    Handlers_.Add<Sig>(std::move(name), std::move(handler));
  }
  // Sets field to the control or component of that name once they are created (before any
  // stored property of a component is applied).
  template <class T>
  void Bind(std::string name, T*& field)
  {
    Bindings_.push_back([this, name, &field] { field = &Get<T>(name); });
  }

 private:
  friend struct FormDeleter;
  friend class Application;
  class Window;

  static Window* NewWindow(Form* form);
  void Load();
  void LoadControls(const rtl::StoredObject& parent, Container& container,
                    rtl::LoadContext& context);
  void Teardown(bool runOnDestroy);
  [[noreturn]] void MissingObject(std::string_view name, bool wrongClass) const;
  void WindowShown();
  bool WindowClosing();

  std::string LayoutName_;
  Window* Window_;
  Container Children_;
  rtl::Handlers Handlers_;
  std::vector<std::function<void()>> Bindings_;
  std::vector<std::unique_ptr<Control>> OwnedControls_;
  std::vector<std::unique_ptr<rtl::Component>> Components_;
  gui::Position Position_ = gui::Position::Designed;
  bool Centred_ = false;
  bool Created_ = false;
  bool TornDown_ = false;
};

}  // namespace ferrowire::gui
