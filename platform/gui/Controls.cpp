/*
 * Implements the controls on Qt widgets: each Control holds a pointer to its widget and reads
 * position, size, enabled state and font straight from it, keeping only its alignment, margins and
 * parent container itself. Size, alignment, margin and visibility changes go through Realign,
 * which has the parent Container lay out its controls again, and that layout runs down into
 * panels. The Strings classes show a combo box's items and a memo's text blocks as a line list,
 * with the thread check in Assign for every bulk replacement. While a control loads, the layout
 * and label sizing wait until Loaded.
 */
#include "platform/gui/Controls.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>

#include "platform/gui/Application.h"
#include "platform/gui/ControlClasses.h"

namespace ferrowire::gui {
namespace {

// Conversions between the program's std::string text and Qt strings, through Qt's UTF-8
// conversion.
QString Q(const std::string& text)
{
  return QString::fromStdString(text);
}
std::string S(const QString& text)
{
  return text.toStdString();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Container

void Container::Arrange() const
{
  // Each aligned control takes a band off the free rectangle left..right, top..bottom: top-aligned
  // controls in creation order first, then bottom, left and right ones, and client ones get what
  // remains. Example: area 200x100, a top control of height 20 and a bottom one of height 10 with
  // margins Top 2, Bottom 3: the top one goes to (0,0,200,20), the bottom one to y 87, and a
  // client control fills (0,20,200,65). Hidden and None-aligned controls keep their own geometry
  // and take no space.
  const QRect area = Area_->contentsRect();
  int left = area.x();
  int top = area.y();
  int right = area.x() + area.width();
  int bottom = area.y() + area.height();
  auto place = [](Control* c, int x, int y, int w, int h) {
    // Widths and heights clamp to 0 once margins and earlier bands use up more than the area.
    c->Widget()->setGeometry(x, y, std::max(w, 0), std::max(h, 0));
  };
  for (Align kind : {Align::Top, Align::Bottom, Align::Left, Align::Right, Align::Client}) {
    for (Control* c : Controls_) {
      if (c->GetAlign() != kind || !c->Visible()) continue;
      const Margins& m = c->GetMargins();
      const int width = right - left - m.Left - m.Right;
      const int height = bottom - top - m.Top - m.Bottom;
      switch (kind) {
        case Align::Top:
          place(c, left + m.Left, top + m.Top, width, c->Height());
          top += m.Top + c->Height() + m.Bottom;
          break;
        case Align::Bottom:
          place(c, left + m.Left, bottom - m.Bottom - c->Height(), width, c->Height());
          bottom -= m.Top + c->Height() + m.Bottom;
          break;
        case Align::Left:
          place(c, left + m.Left, top + m.Top, c->Width(), height);
          left += m.Left + c->Width() + m.Right;
          break;
        case Align::Right:
          place(c, right - m.Right - c->Width(), top + m.Top, c->Width(), height);
          right -= m.Left + c->Width() + m.Right;
          break;
        case Align::Client:
          place(c, left + m.Left, top + m.Top, width, height);
          break;
        case Align::None:
          break;
      }
    }
  }
  // Nested containers are arranged after this level, so a panel lays out its controls within the
  // size it was just given.
  for (Control* c : Controls_) {
    if (Container* inner = c->AsContainer()) inner->Arrange();
  }
}

// ---------------------------------------------------------------------------------------------
// Control

Control::Control(QWidget* widget) : Widget_(widget) {}

// The widget belongs to its parent widget, which the window deletes.
Control::~Control() = default;

// Position and size come from the widget, so they show what the last arrangement or Qt itself set.
int Control::Left() const
{
  return Widget_->x();
}
int Control::Top() const
{
  return Widget_->y();
}
int Control::Width() const
{
  return Widget_->width();
}
int Control::Height() const
{
  return Widget_->height();
}

// Each single-value setter keeps the other three from the widget and goes through SetBounds, so
// every change realigns.
void Control::SetLeft(int value)
{
  SetBounds(value, Top(), Width(), Height());
}
void Control::SetTop(int value)
{
  SetBounds(Left(), value, Width(), Height());
}
void Control::SetWidth(int value)
{
  SetBounds(Left(), Top(), value, Height());
}
void Control::SetHeight(int value)
{
  SetBounds(Left(), Top(), Width(), value);
}

void Control::SetBounds(int left, int top, int width, int height)
{
  // Negative sizes become 0. Realigning after the move puts an aligned control back into its band,
  // and an unaligned panel rearranges its own controls for its new size.
  Widget_->setGeometry(left, top, std::max(width, 0), std::max(height, 0));
  Realign();
}

void Control::SetAlign(Align value)
{
  Align_ = value;
  Realign();
}

void Control::SetMargins(const gui::Margins& value)
{
  Margins_ = value;
  Realign();
}

bool Control::Enabled() const
{
  return Widget_->isEnabled();
}
void Control::SetEnabled(bool value)
{
  Widget_->setEnabled(value);
}
bool Control::Visible() const
{
  // isHidden is true only for a widget hidden itself, so a control in a window not yet shown still
  // counts as visible and Arrange gives it space.
  return !Widget_->isHidden();
}

void Control::SetVisible(bool value)
{
  // Showing or hiding an aligned control changes the space left for the others, hence the realign.
  Widget_->setVisible(value);
  Realign();
}

std::string Control::FontName() const
{
  return S(Widget_->font().family());
}

void Control::SetFontName(const std::string& value)
{
  // The font is copied, changed and set back so its size and style stay.
  QFont font = Widget_->font();
  font.setFamily(Q(value));
  Widget_->setFont(font);
}

int Control::FontSize() const
{
  return Widget_->font().pointSize();
}

void Control::SetFontSize(int points)
{
  QFont font = Widget_->font();
  font.setPointSize(points);
  Widget_->setFont(font);
}

void Control::Loaded()
{
  // Realign does nothing while Loading(), so this arranges once with all loaded properties in
  // place.
  Realign();
}

void Control::Realign()
{
  // Nothing to arrange while loading or before Form::LoadControls sets ParentContainer_.
  // Rearranging the parent already runs into this control if it holds controls, so the else branch
  // serves only an unaligned panel.
  if (Loading() || ParentContainer_ == nullptr) return;
  if (Align_ != Align::None) {
    ParentContainer_->Arrange();
  } else if (Container* inner = AsContainer()) {
    inner->Arrange();
  }
}

// ---------------------------------------------------------------------------------------------
// Strings

std::string Strings::Text() const
{
  // Each line is followed by '\n': lines "a" and "b" give "a\nb\n", no lines give "".
  std::string text;
  for (int i = 0; i < Count(); ++i) {
    text += Get(i);
    text += '\n';
  }
  return text;
}

void Strings::SetText(std::string_view text)
{
  // Split by rtl::StringList and replaced through Assign, so the thread check applies here too.
  rtl::StringList list;
  list.SetText(text);
  Assign(list);
}

void Strings::Assign(const rtl::StringList& lines)
{
  // The SetLines implementations do not check the thread themselves; every bulk replacement comes
  // through here.
  detail::CheckMainThread();
  SetLines(lines.Lines());
}

rtl::StringList Strings::ToStringList() const
{
  rtl::StringList list;
  for (int i = 0; i < Count(); ++i) list.Add(Get(i));
  return list;
}

// ---------------------------------------------------------------------------------------------
// Panel

class Panel::Surface : public QFrame {
 public:
  // During the Panel's construction only the pointer is kept; the events use it later to reach the
  // caption and the child controls.
  Surface(QWidget* parent, gui::Panel* owner) : QFrame(parent), Owner_(owner)
  {
    setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override
  {
    QFrame::resizeEvent(event);
    // Qt applies the new size first, then the panel's controls are laid out inside it.
    Owner_->Children_.Arrange();
  }
  void paintEvent(QPaintEvent* event) override
  {
    QFrame::paintEvent(event);
    // Without a caption only the frame is drawn.
    if (Owner_->Caption_.empty()) return;
    QPainter painter(this);
    painter.drawText(contentsRect(), Qt::AlignCenter, Q(Owner_->Caption_));
  }

 private:
  gui::Panel* Owner_;
};

// The surface is both the control's widget and the area its child controls are created in and laid
// out in.
Panel::Panel(QWidget* parent) : Control(new Surface(parent, this)), Children_(Widget()) {}

void Panel::SetCaption(const std::string& value)
{
  Caption_ = value;
  // update schedules a repaint, in which paintEvent draws the new caption.
  Widget()->update();
}

// ---------------------------------------------------------------------------------------------
// Label

Label::Label(QWidget* parent) : Control(new QLabel(parent))
{
  Label_ = static_cast<QLabel*>(Widget());
}

std::string Label::Caption() const
{
  return S(Label_->text());
}

void Label::SetCaption(const std::string& value)
{
  Label_->setText(Q(value));
  // While loading the size is left alone; Loaded adjusts it once.
  if (AutoSize_ && !Loading()) Label_->adjustSize();
}

void Label::SetAutoSize(bool value)
{
  AutoSize_ = value;
  if (AutoSize_ && !Loading()) Label_->adjustSize();
}

void Label::Loaded()
{
  // Sized first so the realignment in Control::Loaded uses the label's final size.
  if (AutoSize_) Label_->adjustSize();
  Control::Loaded();
}

// ---------------------------------------------------------------------------------------------
// Button

Button::Button(QWidget* parent) : Control(new QPushButton(parent))
{
  Button_ = static_cast<QPushButton*>(Widget());
  // User clicks and Click() both arrive through the clicked signal; RunGuarded hands an exception
  // escaping OnClick to the application's handling instead of letting it leave the Qt event
  // handler. An unset OnClick does nothing.
  QObject::connect(Button_, &QPushButton::clicked, [this] {
    RunGuarded([this] {
      if (OnClick) OnClick(this);
    });
  });
}

std::string Button::Caption() const
{
  return S(Button_->text());
}
void Button::SetCaption(const std::string& value)
{
  Button_->setText(Q(value));
}

void Button::Click()
{
  detail::CheckMainThread();
  // QPushButton::click does nothing on a disabled button and otherwise emits clicked, so the
  // handler connected in the constructor runs as for a real click.
  Button_->click();
}

// ---------------------------------------------------------------------------------------------
// Edit

Edit::Edit(QWidget* parent) : Control(new QLineEdit(parent))
{
  Edit_ = static_cast<QLineEdit*>(Widget());
}

std::string Edit::Text() const
{
  return S(Edit_->text());
}

void Edit::SetText(const std::string& value)
{
  detail::CheckMainThread();
  Edit_->setText(Q(value));
}

bool Edit::ReadOnly() const
{
  return Edit_->isReadOnly();
}
void Edit::SetReadOnly(bool value)
{
  Edit_->setReadOnly(value);
}

// ---------------------------------------------------------------------------------------------
// ComboBox

ComboBox::ComboBox(QWidget* parent)
    : Control(new QComboBox(parent)), Items(static_cast<QComboBox*>(Widget()))
{
  Box_ = static_cast<QComboBox*>(Widget());
  // Starts as a list to pick from, with no selection (-1).
  Box_->setEditable(false);
  Box_->setCurrentIndex(-1);
}

int ComboBox::ItemList::Count() const
{
  return Box_->count();
}

std::string ComboBox::ItemList::Get(int index) const
{
  if (index < 0 || index >= Count()) {
    throw rtl::ListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return S(Box_->itemText(index));
}

// Adding items leaves the selection as it was (none stays none).
void ComboBox::ItemList::Add(const std::string& line)
{
  detail::CheckMainThread();
  // QComboBox selects the first item added to an empty list; restoring the saved index undoes
  // that, so adding "x" at index -1 leaves -1.
  const int selected = Box_->currentIndex();
  Box_->addItem(Q(line));
  Box_->setCurrentIndex(selected);
}

void ComboBox::ItemList::Clear()
{
  detail::CheckMainThread();
  Box_->clear();
}

void ComboBox::ItemList::SetLines(const std::vector<std::string>& lines)
{
  // A replacement always ends with no selection, whatever was selected before.
  Box_->clear();
  for (const std::string& line : lines) Box_->addItem(Q(line));
  Box_->setCurrentIndex(-1);
}

int ComboBox::ItemIndex() const
{
  return Box_->currentIndex();
}

void ComboBox::SetItemIndex(int value)
{
  detail::CheckMainThread();
  // Valid values run from -1 (none) to count-1: with 3 items, 3 raises ListError and -1 clears the
  // selection. The check comes before any change.
  if (value < -1 || value >= Box_->count()) {
    throw rtl::ListError("ItemIndex " + std::to_string(value) + " is out of range (" +
                         std::to_string(Box_->count()) + " items)");
  }
  Box_->setCurrentIndex(value);
}

std::string ComboBox::Text() const
{
  return S(Box_->currentText());
}
bool ComboBox::Editable() const
{
  return Box_->isEditable();
}
void ComboBox::SetEditable(bool value)
{
  Box_->setEditable(value);
}

// ---------------------------------------------------------------------------------------------
// Memo

Memo::Memo(QWidget* parent)
    : Control(new QPlainTextEdit(parent)), Lines(static_cast<QPlainTextEdit*>(Widget()))
{
  Edit_ = static_cast<QPlainTextEdit*>(Widget());
}

int Memo::LineList::Count() const
{
  const QTextDocument* doc = Edit_->document();
  // An empty document still has one block, so it counts as 0 lines; otherwise each block is one
  // line.
  return doc->isEmpty() ? 0 : doc->blockCount();
}

std::string Memo::LineList::Get(int index) const
{
  if (index < 0 || index >= Count()) {
    throw rtl::ListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  // The line is the block with that number, its range checked against Count above.
  return S(Edit_->document()->findBlockByNumber(index).text());
}

void Memo::LineList::Add(const std::string& line)
{
  detail::CheckMainThread();
  // appendPlainText adds the line as a new block; the scroll bar then goes to its maximum so the
  // new last line is in view.
  Edit_->appendPlainText(Q(line));
  Edit_->verticalScrollBar()->setValue(Edit_->verticalScrollBar()->maximum());
}

void Memo::LineList::Clear()
{
  detail::CheckMainThread();
  Edit_->clear();
}

void Memo::LineList::SetLines(const std::vector<std::string>& lines)
{
  QStringList all;
  for (const std::string& line : lines) all << Q(line);
  // Joined with single line feeds, so each line becomes one block and a non-empty text gives Count
  // equal to the list's length.
  Edit_->setPlainText(all.join(QLatin1Char('\n')));
}

void Memo::SetMaxLines(int count)
{
  // Negative counts become 0, which Qt's maximum block count treats as no limit.
  Edit_->setMaximumBlockCount(count > 0 ? count : 0);
}

bool Memo::ReadOnly() const
{
  return Edit_->isReadOnly();
}
void Memo::SetReadOnly(bool value)
{
  Edit_->setReadOnly(value);
}

void Memo::SetScrollBars(gui::ScrollBars value)
{
  ScrollBars_ = value;
  // Each flag turns its bar always on; otherwise the bar appears as needed, so None still scrolls
  // when the text overflows. Vertical gives an always-on vertical bar, a horizontal one as needed,
  // and wrapping.
  const bool vertical = value == gui::ScrollBars::Vertical || value == gui::ScrollBars::Both;
  const bool horizontal = value == gui::ScrollBars::Horizontal || value == gui::ScrollBars::Both;
  Edit_->setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
  Edit_->setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
  // Without a horizontal bar long lines wrap.
  Edit_->setLineWrapMode(horizontal ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
}

}  // namespace ferrowire::gui
