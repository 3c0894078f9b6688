/*
 * Builds, once, the table the window layer loads layouts with: for each stored class name its
 * property setters, and for each concrete control class a factory that creates it inside a parent
 * widget. The Control class's position, size, alignment, margin, state and font properties are
 * registered first, then each control class with its own properties, then the window's properties
 * under "Form". Numbers from a layout go through AsInteger with a range chosen per property.
 * CheckMainThread is the guard the controls and windows call before changing widgets.
 */
#include "platform/gui/ControlClasses.h"

#include "platform/gui/Form.h"
#include "platform/rtl/MainThread.h"

namespace ferrowire::gui::detail {
namespace {

using rtl::ComponentClass;
using rtl::LoadContext;
using rtl::StoredValue;

// Positions and sizes in pixels; AsInteger is given the range -100000 to 100000, so the result
// always fits an int without loss.
int Pixels(const StoredValue& value)
{
  return static_cast<int>(value.AsInteger(-100000, 100000));
}

// Reads the control's current margins, changes only the side named by the member pointer and
// writes them back, so the other sides keep their loaded values: Margins.Top 4 on a control with
// {2,0,0,0} gives {2,4,0,0}. Margins start at 0, never negative.
template <class T>
void SetMargin(Control& control, int T::*side, const StoredValue& value)
{
  gui::Margins m = control.GetMargins();
  m.*side = static_cast<int>(value.AsInteger(0, 100000));
  control.SetMargins(m);
}

// Registers a concrete control class in two places: a factory under the class's name that creates
// T in the given parent widget, and its property setters in the shared registry. Control and Form
// never pass through here, so a layout cannot create them as controls.
template <class T>
void AddControl(ControlClasses& classes, ComponentClass<T> description)
{
  classes.Factories[description.Info().Name] = [](QWidget* parent) {
    return std::unique_ptr<Control>(std::make_unique<T>(parent));
  };
  description.Register(classes.Properties);
}

ControlClasses Build()
{
  ControlClasses classes;

  ComponentClass<Control>("Control")
      .Property("Left",
                [](Control& c, const StoredValue& v, LoadContext&) { c.SetLeft(Pixels(v)); })
      .Property("Top", [](Control& c, const StoredValue& v, LoadContext&) { c.SetTop(Pixels(v)); })
      .Property("Width",
                [](Control& c, const StoredValue& v, LoadContext&) { c.SetWidth(Pixels(v)); })
      .Property("Height",
                [](Control& c, const StoredValue& v, LoadContext&) { c.SetHeight(Pixels(v)); })
      .Enum("Align", &Control::SetAlign,
            {{"None", Align::None},
             {"Top", Align::Top},
             {"Bottom", Align::Bottom},
             {"Left", Align::Left},
             {"Right", Align::Right},
             {"Client", Align::Client}})
      .Property("Margins.Left", [](Control& c, const StoredValue& v,
                                   LoadContext&) { SetMargin(c, &Margins::Left, v); })
      .Property("Margins.Top", [](Control& c, const StoredValue& v,
                                  LoadContext&) { SetMargin(c, &Margins::Top, v); })
      .Property("Margins.Right", [](Control& c, const StoredValue& v,
                                    LoadContext&) { SetMargin(c, &Margins::Right, v); })
      .Property("Margins.Bottom", [](Control& c, const StoredValue& v,
                                     LoadContext&) { SetMargin(c, &Margins::Bottom, v); })
      .Field("Enabled", &Control::SetEnabled)
      .Field("Visible", &Control::SetVisible)
      .Field("Font.Name", &Control::SetFontName)
      .Property("Font.Size",
                [](Control& c, const StoredValue& v, LoadContext&) {
                  // Font sizes in points, from 1 to 500.
                  c.SetFontSize(static_cast<int>(v.AsInteger(1, 500)));
                })
      .Register(classes.Properties);

  AddControl(classes,
             ComponentClass<Panel>("Panel", "Control").Field("Caption", &Panel::SetCaption));
  AddControl(classes, ComponentClass<Label>("Label", "Control")
                          .Field("Caption", &Label::SetCaption)
                          .Field("AutoSize", &Label::SetAutoSize));
  AddControl(classes, ComponentClass<Button>("Button", "Control")
                          .Field("Caption", &Button::SetCaption)
                          .Field("OnClick", &Button::OnClick));
  AddControl(classes, ComponentClass<Edit>("Edit", "Control")
                          .Field("Text", &Edit::SetText)
                          .Field("ReadOnly", &Edit::SetReadOnly));
  AddControl(classes, ComponentClass<ComboBox>("ComboBox", "Control")
                          .Property("Items", [](ComboBox& c, const StoredValue& v,
                                                LoadContext&) { c.Items.Assign(v.AsStringList()); })
                          .Property("ItemIndex",
                                    [](ComboBox& c, const StoredValue& v, LoadContext&) {
                                      // The lower bound -1 lets a layout store "no selection";
                                      // SetItemIndex still raises ListError for an index not below
                                      // the item count, so the items must already be there when
                                      // ItemIndex is applied.
                                      c.SetItemIndex(static_cast<int>(v.AsInteger(-1, INT32_MAX)));
                                    })
                          .Field("Editable", &ComboBox::SetEditable));
  AddControl(classes, ComponentClass<Memo>("Memo", "Control")
                          .Property("Lines", [](Memo& c, const StoredValue& v,
                                                LoadContext&) { c.Lines.Assign(v.AsStringList()); })
                          .Field("ReadOnly", &Memo::SetReadOnly)
                          .Enum("ScrollBars", &Memo::SetScrollBars,
                                {{"None", ScrollBars::None},
                                 {"Horizontal", ScrollBars::Horizontal},
                                 {"Vertical", ScrollBars::Vertical},
                                 {"Both", ScrollBars::Both}}));

  // The window's properties get no factory: Form::Load applies them to the window itself under the
  // name "Form", and windows are created through Application::CreateForm. Its size is stored as
  // ClientWidth and ClientHeight.
  ComponentClass<Form>("Form")
      .Field("Caption", &Form::SetCaption)
      .Property("Left", [](Form& f, const StoredValue& v, LoadContext&) { f.SetLeft(Pixels(v)); })
      .Property("Top", [](Form& f, const StoredValue& v, LoadContext&) { f.SetTop(Pixels(v)); })
      .Property("ClientWidth",
                [](Form& f, const StoredValue& v, LoadContext&) { f.SetClientWidth(Pixels(v)); })
      .Property("ClientHeight",
                [](Form& f, const StoredValue& v, LoadContext&) { f.SetClientHeight(Pixels(v)); })
      .Enum("Position", &Form::SetPosition,
            {{"Designed", Position::Designed}, {"ScreenCenter", Position::ScreenCenter}})
      .Field("Font.Name", &Form::SetFontName)
      .Property("Font.Size",
                [](Form& f, const StoredValue& v, LoadContext&) {
                  f.SetFontSize(static_cast<int>(v.AsInteger(1, 500)));
                })
      .Field("OnCreate", &Form::OnCreate)
      .Field("OnDestroy", &Form::OnDestroy)
      .Field("OnShow", &Form::OnShow)
      .Field("OnClose", &Form::OnClose)
      .Register(classes.Properties);
  return classes;
}

}  // namespace

const ControlClasses& TheControlClasses()
{
  // Built on the first call and kept for the program's life; the function-local static makes that
  // build happen once even if threads race to it.
  static const ControlClasses classes = Build();
  return classes;
}

void CheckMainThread()
{
  // Raises before any widget is touched, so a call from another thread changes nothing.
  if (!rtl::MainThread::IsCurrent()) {
    throw WindowError("a control was used outside the main thread");
  }
}

}  // namespace ferrowire::gui::detail
