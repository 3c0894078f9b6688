/*
 * Implements the window behind each Form: a QWidget subclass forwards resize, show and close
 * events back to the Form, which lays out its controls, runs OnShow and asks OnClose whether the
 * window may close. Load builds the window from an embedded layout, applying the window's
 * properties, creating its controls depth-first through the control factories and then its other
 * components, before laying everything out and running OnCreate. Teardown is the single shutdown
 * path and runs once: FormDeleter runs it with OnDestroy before deleting, the destructor without.
 */
#include "platform/gui/Form.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QShowEvent>
#include <QWidget>

#include "platform/gui/Application.h"
#include "platform/gui/ControlClasses.h"
#include "platform/rtl/Resources.h"

namespace ferrowire::gui {

class Form::Window : public QWidget {
 public:
  explicit Window(Form* form) : Form_(form) {}

 protected:
  void resizeEvent(QResizeEvent* event) override
  {
    QWidget::resizeEvent(event);
    Form_->Children_.Arrange();
  }
  void showEvent(QShowEvent* event) override
  {
    QWidget::showEvent(event);
    // Only shows the program starts run OnShow, not the ones the window system reports on its own.
    if (!event->spontaneous()) Form_->WindowShown();
  }
  void closeEvent(QCloseEvent* event) override
  {
    // Accepting lets Qt close the window; ignoring keeps it open when OnClose chose Keep.
    if (Form_->WindowClosing()) {
      event->accept();
    } else {
      event->ignore();
    }
  }

 private:
  Form* Form_;
};

Form::Window* Form::NewWindow(Form* form)
{
  // Called from the member initializer, so a Form made without an application object fails before
  // any widget exists.
  if (!Application::Exists()) {
    throw WindowError("a window needs the application object, which does not exist yet");
  }
  return new Window(form);
}

void FormDeleter::operator()(Form* form) const
{
  if (form == nullptr) return;
  // OnDestroy runs here while the derived window object is still whole; the destructor's own
  // Teardown then returns at once. A Form destroyed other than through this deleter skips
  // OnDestroy.
  form->Teardown(true);
  delete form;
}

Form::Form(std::string layoutName)
    : LayoutName_(std::move(layoutName)), Window_(NewWindow(this)), Children_(Window_)
{}

Form::~Form()
{
  Teardown(false);
}

void Form::Teardown(bool runOnDestroy)
{
  if (TornDown_) return;
  TornDown_ = true;
  MarkDestroying();
  // Only a window that finished Load gets OnDestroy, so one whose load raised never sees it.
  if (runOnDestroy && Created_ && OnDestroy) RunGuarded([this] { OnDestroy(this); });
  while (!Components_.empty()) Components_.pop_back();  // the last created first
  // Deleting the window deletes every control widget under it, and their signal connections,
  // before the Control objects pointing at them are freed.
  delete Window_;                                       // with every control's widget
  Window_ = nullptr;
  OwnedControls_.clear();
}

void Form::Load()
{
  BeginLoad();
  const auto bindAll = [this] {
    for (const auto& bind : Bindings_) bind();
  };
  // Without a layout name only the bindings run; with one, a layout not embedded raises
  // ResourceNotFound.
  if (LayoutName_.empty()) {
    bindAll();
  } else {
    const rtl::ResourceEntry* resource = rtl::FindResource(LayoutName_);
    if (resource == nullptr) {
      throw rtl::ResourceNotFound("the layout '" + LayoutName_ +
                                  "' is not embedded in the program");
    }
    const rtl::StoredObject root = rtl::ParseLayout(
        std::string_view(reinterpret_cast<const char*>(resource->Data), resource->Size),
        LayoutName_);
    rtl::LoadContext context(LayoutName_, &Handlers_);
    // The layout's root name becomes the window's Name and is registered in the context like each
    // control's name.
    Name = root.Name;
    Window_->setObjectName(QString::fromStdString(Name));
    context.AddName(root.Name, this, root.Line);
    detail::TheControlClasses().Properties.ApplyProperties(*this, root, context, "Form");
    LoadControls(root, Children_, context);
    rtl::LoadComponents(root, context, Components_, bindAll);
  }
  EndLoad();
  // Arranging is skipped while loading, so this one pass places everything; Created_ is set just
  // before OnCreate, so only a fully loaded window runs OnDestroy later.
  Children_.Arrange();
  Created_ = true;
  if (OnCreate) RunGuarded([this] { OnCreate(this); });
}

void Form::LoadControls(const rtl::StoredObject& parent, Container& container,
                        rtl::LoadContext& context)
{
  const detail::ControlClasses& classes = detail::TheControlClasses();
  for (const rtl::StoredObject& child : parent.Children) {
    // Only controls are built here; other stored kinds are left to LoadComponents.
    if (child.Kind != rtl::StoredKind::Control) continue;
    const std::string where = context.Source() + ", line " + std::to_string(child.Line) + ": ";
    auto factory = classes.Factories.find(child.ClassName);
    if (factory == classes.Factories.end()) {
      throw rtl::LayoutError(where + "there is no control class '" + child.ClassName + "'");
    }
    // Its widget is created inside the container's area, and the window owns the control from the
    // start, so an error later in the layout leaves it to Teardown.
    OwnedControls_.push_back(factory->second(container.Area()));
    Control* control = OwnedControls_.back().get();
    control->Name = child.Name;
    control->Widget()->setObjectName(QString::fromStdString(child.Name));
    control->ParentContainer_ = &container;
    container.Add(control);
    context.AddName(child.Name, control, child.Line);
    // Properties apply inside the control's own load bracket, so size and alignment setters hold
    // back their realigning.
    control->BeginLoad();
    classes.Properties.ApplyProperties(*control, child, context);
    control->EndLoad();
    bool holdsControls = false;
    // Only a child holding nested controls must be a container: a Label with a control inside
    // raises LayoutError, while nested non-control objects are allowed.
    for (const rtl::StoredObject& grandchild : child.Children) {
      holdsControls = holdsControls || grandchild.Kind == rtl::StoredKind::Control;
    }
    if (!holdsControls) continue;
    Container* inner = control->AsContainer();
    if (inner == nullptr) {
      throw rtl::LayoutError(where + "a " + control->ClassName() + " cannot hold controls");
    }
    // Depth-first: a panel's controls are created right after it, inside its container.
    LoadControls(child, *inner, context);
  }
}

void Form::MissingObject(std::string_view name, bool wrongClass) const
{
  // Always raises; wrongClass only picks the message.
  if (wrongClass) {
    throw rtl::LayoutError(LayoutName_ + ": '" + std::string(name) +
                           "' is not of the class its field wants");
  }
  throw rtl::LayoutError(LayoutName_ + ": the window has no object named '" + std::string(name) +
                         "'");
}

QWidget* Form::Widget() const
{
  return Window_;
}

std::string Form::Caption() const
{
  return Window_->windowTitle().toStdString();
}
void Form::SetCaption(const std::string& value)
{
  Window_->setWindowTitle(QString::fromStdString(value));
}

int Form::Left() const
{
  return Window_->x();
}
int Form::Top() const
{
  return Window_->y();
}
int Form::ClientWidth() const
{
  return Window_->width();
}
int Form::ClientHeight() const
{
  return Window_->height();
}
void Form::SetLeft(int value)
{
  Window_->move(value, Window_->y());
}
void Form::SetTop(int value)
{
  Window_->move(Window_->x(), value);
}
// A hidden window gets its resize event only when shown: arrange the controls now.
void Form::SetClientWidth(int value)
{
  Window_->resize(std::max(value, 0), Window_->height());
  if (!Loading()) Children_.Arrange();
}

void Form::SetClientHeight(int value)
{
  Window_->resize(Window_->width(), std::max(value, 0));
  if (!Loading()) Children_.Arrange();
}

std::string Form::FontName() const
{
  return Window_->font().family().toStdString();
}
void Form::SetFontName(const std::string& value)
{
  QFont font = Window_->font();
  font.setFamily(QString::fromStdString(value));
  Window_->setFont(font);
}
int Form::FontSize() const
{
  return Window_->font().pointSize();
}
void Form::SetFontSize(int points)
{
  QFont font = Window_->font();
  font.setPointSize(points);
  Window_->setFont(font);
}

void Form::Show()
{
  detail::CheckMainThread();
  // Centres only on the first Show of a ScreenCenter window, so a window moved later reappears
  // where it was. Available area 0,0,1920x1080 and an 800x600 window give (560,240). With no
  // screen at all the position stays.
  if (Position_ == gui::Position::ScreenCenter && !Centred_) {
    Centred_ = true;
    QScreen* screen = Window_->screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
      const QRect area = screen->availableGeometry();
      Window_->move(area.x() + (area.width() - Window_->width()) / 2,
                    area.y() + (area.height() - Window_->height()) / 2);
    }
  }
  Window_->show();
}

void Form::Hide()
{
  Window_->hide();
}
bool Form::Visible() const
{
  return Window_->isVisible();
}

void Form::Close()
{
  detail::CheckMainThread();
  // close sends the close event, which runs WindowClosing.
  Window_->close();
}

void Form::WindowShown()
{
  if (OnShow) RunGuarded([this] { OnShow(this); });
}

bool Form::WindowClosing()
{
  // Hide unless OnClose changes it; if OnClose raises, the value it had then stands.
  CloseAction action = CloseAction::Hide;
  if (OnClose) RunGuarded([this, &action] { OnClose(this, action); });
  if (action == CloseAction::Keep) return false;
  // Closing the main window ends the message loop.
  if (Application::Exists() && Application::Instance().MainForm() == this) {
    Application::Instance().Terminate();
  }
  return true;
}

void Form::SaveScreenshot(const std::string& path) const
{
  detail::CheckMainThread();
  // Arranged first because a hidden window has not had its resize event yet.
  Children_.Arrange();
  const QPixmap picture = Window_->grab();
  // A null picture and a failed PNG write both raise WindowError.
  if (picture.isNull() || !picture.save(QString::fromStdString(path), "PNG")) {
    throw WindowError("cannot write the screenshot '" + path + "'");
  }
}

Control* Form::FindControl(std::string_view name) const
{
  // Searches every control at any depth; the first one with the name wins, nullptr when none has
  // it.
  for (const auto& control : OwnedControls_) {
    if (control->Name == name) return control.get();
  }
  return nullptr;
}

rtl::Component* Form::FindComponent(std::string_view name) const
{
  // Searches only the non-control components; controls are found through FindControl.
  for (const auto& component : Components_) {
    if (component->Name == name) return component.get();
  }
  return nullptr;
}

}  // namespace ferrowire::gui
