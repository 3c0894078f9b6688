#pragma once
// The controls of the windows: panel, label, button, edit box, drop-down list and memo. Each
// wraps one widget, which belongs to its parent's widget; the window owns the control objects.
// Controls are used on the main thread only.
//
// Stored properties (layout class names Panel, Label, Button, Edit, ComboBox, Memo):
//   every control  Left, Top, Width, Height, Align (None, Top, Bottom, Left, Right, Client),
//                  Margins.Left/Top/Right/Bottom (kept free around an aligned control),
//                  Enabled, Visible, Font.Name, Font.Size
//   Panel          Caption (drawn in the middle)
//   Label          Caption, AutoSize (default true: the label's size follows its caption)
//   Button         Caption, OnClick
//   Edit           Text, ReadOnly
//   ComboBox       Items, ItemIndex, Editable (default false: a list to pick from, no typing)
//   Memo           Lines, ReadOnly, ScrollBars (None, Horizontal, Vertical, Both)

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Component.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/StringList.h"

class QWidget;
class QFrame;
class QLabel;
class QPushButton;
class QLineEdit;
class QComboBox;
class QPlainTextEdit;

namespace ferrowire::gui {

// A window-layer call that cannot be done (no application object, a control used from another
// thread, a screenshot that cannot be written).
FERROWIRE_EXCEPTION_CLASS(WindowError, Exception);

enum class Align { None, Top, Bottom, Left, Right, Client };
enum class ScrollBars { None, Horizontal, Vertical, Both };

struct Margins {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
};

// The event of a click, a window's creation, destruction or showing; sender is the control or
// window.
using NotifyEvent = std::function<void(rtl::Component* sender)>;

class Control;

// Controls placed in a window or a panel, arranged by their Align in creation order: top-aligned
// ones from the top down, then bottom, left and right ones, then client-aligned ones fill what
// is left.
class Container {
 public:
  explicit Container(QWidget* area) : Area_(area) {}
  QWidget* Area() const { return Area_; }
  const std::vector<Control*>& Controls() const { return Controls_; }
  void Add(Control* control) { Controls_.push_back(control); }
  void Arrange() const;

 private:
  QWidget* Area_;
  std::vector<Control*> Controls_;
};

class Control : public rtl::Component {
 public:
  ~Control() override;

  // The layout class name (Button, Memo, ...).
  virtual std::string ClassName() const = 0;
  QWidget* Widget() const { return Widget_; }
  // The controls this one holds (a panel's), or nullptr.
  virtual Container* AsContainer() { return nullptr; }

  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetLeft(int value);
  void SetTop(int value);
  void SetWidth(int value);
  void SetHeight(int value);
  void SetBounds(int left, int top, int width, int height);

  Align GetAlign() const { return Align_; }
  void SetAlign(Align value);
  const gui::Margins& GetMargins() const { return Margins_; }
  void SetMargins(const gui::Margins& value);

  bool Enabled() const;
  void SetEnabled(bool value);
  bool Visible() const;
  void SetVisible(bool value);

  std::string FontName() const;
  void SetFontName(const std::string& value);
  int FontSize() const;
  void SetFontSize(int points);

 protected:
  explicit Control(QWidget* widget);
  void Loaded() override;
  // Re-arranges the parent's controls after a change of size or alignment.
  void Realign();

 private:
  friend class Form;
  QWidget* Widget_;
  Container* ParentContainer_ = nullptr;
  Align Align_ = Align::None;
  gui::Margins Margins_;
};

// An ordered list of text lines shown by a control (a memo's lines, a drop-down list's items).
class Strings {
 public:
  virtual ~Strings() = default;
  virtual int Count() const = 0;
  // The line at index; raises rtl::ListError when out of range.
  virtual std::string Get(int index) const = 0;
  std::string operator[](int index) const { return Get(index); }
  virtual void Add(const std::string& line) = 0;
  virtual void Clear() = 0;
  // Every line followed by a line feed.
  std::string Text() const;
  // Replaces the lines by the text split at CR LF, LF or CR.
  void SetText(std::string_view text);
  void Assign(const rtl::StringList& lines);
  rtl::StringList ToStringList() const;

 protected:
  virtual void SetLines(const std::vector<std::string>& lines) = 0;
};

class Panel : public Control {
 public:
  explicit Panel(QWidget* parent);
  std::string ClassName() const override { return "Panel"; }
  Container* AsContainer() override { return &Children_; }
  std::string Caption() const { return Caption_; }
  void SetCaption(const std::string& value);

 private:
  class Surface;
  Container Children_;
  std::string Caption_;
};

class Label : public Control {
 public:
  explicit Label(QWidget* parent);
  std::string ClassName() const override { return "Label"; }
  std::string Caption() const;
  void SetCaption(const std::string& value);
  bool AutoSize() const { return AutoSize_; }
  void SetAutoSize(bool value);

 protected:
  void Loaded() override;

 private:
  QLabel* Label_;
  bool AutoSize_ = true;
};

class Button : public Control {
 public:
  explicit Button(QWidget* parent);
  std::string ClassName() const override { return "Button"; }
  std::string Caption() const;
  void SetCaption(const std::string& value);
  // Presses the button as the user does: nothing happens while it is disabled; OnClick runs and
  // an exception escaping it goes to the application's exception handling.
  void Click();

  NotifyEvent OnClick;

 private:
  QPushButton* Button_;
};

class Edit : public Control {
 public:
  explicit Edit(QWidget* parent);
  std::string ClassName() const override { return "Edit"; }
  std::string Text() const;
  void SetText(const std::string& value);
  bool ReadOnly() const;
  void SetReadOnly(bool value);

 private:
  QLineEdit* Edit_;
};

class ComboBox : public Control {
 public:
  explicit ComboBox(QWidget* parent);
  std::string ClassName() const override { return "ComboBox"; }

  class ItemList : public Strings {
   public:
    explicit ItemList(QComboBox* box) : Box_(box) {}
    int Count() const override;
    std::string Get(int index) const override;
    void Add(const std::string& line) override;
    void Clear() override;

   protected:
    void SetLines(const std::vector<std::string>& lines) override;

   private:
    QComboBox* Box_;
  };

  // The index of the selected item, -1 for none. Setting an index outside the items raises
  // rtl::ListError.
  int ItemIndex() const;
  void SetItemIndex(int value);
  // The selected item's text (or the typed text when Editable).
  std::string Text() const;
  bool Editable() const;
  void SetEditable(bool value);

  ItemList Items;

 private:
  QComboBox* Box_;
};

class Memo : public Control {
 public:
  explicit Memo(QWidget* parent);
  std::string ClassName() const override { return "Memo"; }

  class LineList : public Strings {
   public:
    explicit LineList(QPlainTextEdit* edit) : Edit_(edit) {}
    int Count() const override;
    std::string Get(int index) const override;
    // Appends a line at the end and scrolls to it.
    void Add(const std::string& line) override;
    void Clear() override;

   protected:
    void SetLines(const std::vector<std::string>& lines) override;

   private:
    QPlainTextEdit* Edit_;
  };

  bool ReadOnly() const;
  void SetReadOnly(bool value);
  // The most lines the memo keeps: past it, adding a line drops the oldest (0: no bound).
  void SetMaxLines(int count);
  gui::ScrollBars GetScrollBars() const { return ScrollBars_; }
  void SetScrollBars(gui::ScrollBars value);

  LineList Lines;

 private:
  QPlainTextEdit* Edit_;
  gui::ScrollBars ScrollBars_ = gui::ScrollBars::None;
};

}  // namespace ferrowire::gui
