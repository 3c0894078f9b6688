/*
 * Claims a place number by binding a datagram socket to the first free abstract name, and places
 * the window through Placement, which is arithmetic on the screen area only. Apply sends "opened"
 * to the partner's name (the index XOR 1). The send succeeds only while a socket holds that name,
 * so its result tells whether the partner is open. A socket notifier then reads the partner's
 * later datagram and moves the window aside.
 */
#include "apps/peerdial/WindowPlace.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QSocketNotifier>
#include <QWidget>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace ferrowire::peerdial {
namespace {

constexpr int Gap = 16;        // pixels between the two windows of a pair
constexpr int PairShift = 40;  // pixels down and right from one pair to the next
constexpr char Opened[] = "opened";

// The abstract socket address of name, and its length.
socklen_t AddressOf(const std::string& name, sockaddr_un& address)
{
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // A longer name is cut so that the leading zero byte and the name fit in sun_path.
  const size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);  // sun_path[0] = 0: abstract
  // An abstract name is not zero-terminated, so the length covers exactly the name bytes after the
  // leading zero.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

}  // namespace

TWindowPlace::TWindowPlace(std::string prefix) : Prefix_(std::move(prefix))
{
  Fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd_ < 0) return;
  for (int index = 0; index < MaxPlaces; ++index) {
    sockaddr_un address;
    const socklen_t length = AddressOf(Name(index), address);
    // bind fails while another process holds the name, so the first index that binds is the first
    // free place.
    if (bind(Fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      Index_ = index;
      return;
    }
  }
  close(Fd_);
  Fd_ = -1;
}

TWindowPlace::~TWindowPlace()
{
  // The notifier goes before the descriptor it watches is closed.
  Notifier_.reset();
  if (Fd_ >= 0) close(Fd_);
}

std::string TWindowPlace::Name(int index) const
{
  return Prefix_ + "-" + std::to_string(getuid()) + "-" + std::to_string(index);
}

void TWindowPlace::Apply(gui::Form& form)
{
  if (Index_ < 0) return;
  Form_ = &form;
  // The partner, when it is open, learns of this window and moves aside.
  sockaddr_un address;
  // Example: place 5 tells place 4, and place 4 tells place 5.
  const socklen_t length = AddressOf(Name(Index_ ^ 1), address);
  const bool partnerOpen = sendto(Fd_, Opened, sizeof Opened - 1, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length) >= 0;
  Place(partnerOpen);
  Notifier_ = std::make_unique<QSocketNotifier>(Fd_, QSocketNotifier::Read);
  QObject::connect(Notifier_.get(), &QSocketNotifier::activated, [this] { DoPartnerOpened(); });
}

void TWindowPlace::DoPartnerOpened()
{
  char message[sizeof Opened];
  bool opened = false;
  ssize_t n;
  // The socket is nonblocking, so the loop drains every queued datagram and ends when recv fails
  // on the empty queue. One matching datagram is enough.
  while ((n = recv(Fd_, message, sizeof message, 0)) >= 0) {
    opened = opened || (static_cast<size_t>(n) == sizeof Opened - 1 &&
                        std::memcmp(message, Opened, sizeof Opened - 1) == 0);
  }
  if (opened) Place(true);
}

QRect TWindowPlace::Placement(const QRect& area, const QSize& size, int index, bool partnerOpen)
{
  // Example: area 0,0 1920x1040, window 800x600, index 3, partner open. The shift is 40 and the
  // middle 960, so left = 968+40 = 1008 (the limit is 1120) and top = 220+40 = 260.
  const int shift = (index / 2) * PairShift;
  const int middle = area.x() + area.width() / 2;
  int left = area.x() + (area.width() - size.width()) / 2;
  if (partnerOpen) left = index % 2 == 0 ? middle - Gap / 2 - size.width() : middle + Gap / 2;
  left = std::max(area.x(), std::min(left + shift, area.x() + area.width() - size.width()));
  const int top =
      std::max(area.y(), std::min(area.y() + (area.height() - size.height()) / 2 + shift,
                                  area.y() + area.height() - size.height()));
  return QRect(QPoint(left, top), size);
}

void TWindowPlace::Place(bool partnerOpen)
{
  QWidget* window = Form_->Widget();
  QScreen* screen = window->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect place = Placement(screen->availableGeometry(), window->size(), Index_, partnerOpen);
  Form_->SetPosition(gui::Position::Designed);  // no centring when it is shown
  window->move(place.topLeft());
}

}  // namespace ferrowire::peerdial
