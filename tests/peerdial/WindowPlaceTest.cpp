// Where peerdial windows opened together stand: a window alone opens centred; two partners
// stand side by side around the centre without covering each other, inside the screen; a later
// pair stands further down and to the right. Two windows of this process, placed as two programs
// place theirs: the second tells the first, which moves aside; a place is given back with its
// holder.

#include <gtest/gtest.h>

#include <QRect>
#include <QScreen>
#include <QSize>
#include <QWidget>

#include <unistd.h>

#include <memory>
#include <string>

#include "apps/peerdial/WindowPlace.h"
#include "tests/peerdial/PeerdialTestSupport.h"

namespace ferrowire::testing {
namespace {

using peerdial::TWindowPlace;

const QSize WindowSize(714, 736);

TEST(WindowPlacement, PartnersStandSideBySideAroundTheCentreInsideTheScreen)
{
  for (const QRect& area : {QRect(0, 0, 1920, 1080), QRect(1920, 24, 2560, 1416)}) {
    SCOPED_TRACE(::testing::PrintToString(area.width()));
    const QRect alone = TWindowPlace::Placement(area, WindowSize, 0, false);
    EXPECT_LE(std::abs(alone.center().x() - area.center().x()), 1);
    EXPECT_LE(std::abs(alone.center().y() - area.center().y()), 1);
    for (const int pair : {0, 1, 2}) {
      SCOPED_TRACE(pair);
      const QRect left = TWindowPlace::Placement(area, WindowSize, 2 * pair, true);
      const QRect right = TWindowPlace::Placement(area, WindowSize, 2 * pair + 1, true);
      EXPECT_FALSE(left.intersects(right));
      EXPECT_LT(left.right(), right.left());
      EXPECT_TRUE(area.contains(left) && area.contains(right));
      EXPECT_EQ(left.top(), right.top());
      // Around the centre, each later pair 40 pixels further down and to the right.
      EXPECT_LE(std::abs((left.left() + right.right()) / 2 - area.center().x() - 40 * pair), 1);
      EXPECT_EQ(left.top(), alone.top() + 40 * pair);
      // Alone, a later window stands where its pair would stand, centred.
      EXPECT_EQ(TWindowPlace::Placement(area, WindowSize, 2 * pair + 1, false).topLeft(),
                alone.topLeft() + QPoint(40 * pair, 40 * pair));
    }
  }
  // A screen too small for two: both inside it as far as they fit, the even one on the left.
  const QRect small(0, 0, 800, 600);
  const QRect left = TWindowPlace::Placement(small, WindowSize, 0, true);
  const QRect right = TWindowPlace::Placement(small, WindowSize, 1, true);
  EXPECT_EQ(left.topLeft(), QPoint(0, 0));
  EXPECT_EQ(right.topLeft(), QPoint(800 - 714, 0));
}

TEST_F(PeerdialTest, SecondWindowOpensBesideTheFirstWhichMovesAside)
{
  const std::string prefix = "ferrowire-peerdial-test-" + std::to_string(getpid());
  Window first = NewWindow();
  auto firstPlace = std::make_unique<TWindowPlace>(prefix);
  ASSERT_EQ(firstPlace->Index(), 0);
  firstPlace->Apply(*first);
  const QRect area = first->Widget()->screen()->availableGeometry();
  const QSize size = first->Widget()->size();
  const auto at = [&](int index, bool partnerOpen) {
    return TWindowPlace::Placement(area, size, index, partnerOpen).topLeft();
  };
  EXPECT_EQ(first->Widget()->pos(), at(0, false));
  first->Show();
  EXPECT_EQ(first->Widget()->pos(), at(0, false));

  Window second = NewWindow();
  TWindowPlace secondPlace(prefix);
  ASSERT_EQ(secondPlace.Index(), 1);
  secondPlace.Apply(*second);
  second->Show();
  EXPECT_EQ(second->Widget()->pos(), at(1, true));
  EXPECT_TRUE(RunUntil([&] { return first->Widget()->pos() == at(0, true); }))
      << first->Widget()->pos().x();

  // The first place is free again once its holder is gone.
  firstPlace.reset();
  EXPECT_EQ(TWindowPlace(prefix).Index(), 0);
}

}  // namespace
}  // namespace ferrowire::testing
