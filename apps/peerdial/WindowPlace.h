#pragma once
// Where a peerdial window opens while other peerdial windows of the same user are open (the
// demonstration opens two at once). Each program takes the first free place number; places 2k
// and 2k+1 are partners. A window whose partner is not open opens centred on its screen, as
// its layout says; once both partners are open they stand side by side around the centre, the
// even one on the left, as far as the screen allows: the one that opens second places itself
// and tells the other, which moves aside. Each later pair stands 40 pixels further down and to
// the right, so that no two windows open on top of each other.
//
// A place is a name in the abstract socket namespace ("<prefix>-<uid>-<n>"): a datagram
// socket bound to it holds it while the program runs, and the system frees it with the
// process. The partner's arrival is a datagram to that socket, read by the message loop.
//
// Threads: the main thread only. Lifetime: the object outlives the window it places or is
// destroyed before the window is; it needs the application object.

#include <QRect>
#include <QSize>

#include <memory>
#include <string>

#include "platform/gui/Form.h"

class QSocketNotifier;

namespace ferrowire::peerdial {

class TWindowPlace {
 public:
  // The number of places; with all taken a window opens as its layout says.
  static constexpr int MaxPlaces = 16;

  // Takes the first free place under prefix.
  explicit TWindowPlace(std::string prefix = "ferrowire-peerdial");
  ~TWindowPlace();
  TWindowPlace(const TWindowPlace&) = delete;
  TWindowPlace& operator=(const TWindowPlace&) = delete;

  // The place taken; -1 when none could be.
  int Index() const { return Index_; }
  // Before the window is shown: places it by its partner, tells the partner that it opened,
  // and moves it aside when the partner opens later. Without a place nothing changes.
  void Apply(gui::Form& form);

  // Where a window of size at place index stands in the screen area, with its partner open or
  // not; inside the area as far as the window fits.
  static QRect Placement(const QRect& area, const QSize& size, int index, bool partnerOpen);

 private:
  std::string Name(int index) const;
  // Places the window: centred, or on its side of the pair while the partner is open.
  void Place(bool partnerOpen);
  void DoPartnerOpened();

  std::string Prefix_;
  int Fd_ = -1;
  int Index_ = -1;
  gui::Form* Form_ = nullptr;
  std::unique_ptr<QSocketNotifier> Notifier_;
};

}  // namespace ferrowire::peerdial
