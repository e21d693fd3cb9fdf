// The program's Select on real Qt widgets: handlers on every choice, the hook before the menu,
// the key table and the preference binding.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "app_test_util.hpp"
#include "prefs/prefs.hpp"
#include "prefs/select_widget.hpp"

namespace zorv::app {
namespace {

using test::waitFor;

struct SelectFixture : ::testing::Test {
  void SetUp() override {
    s.Options = {"a", "b", "c"};
    s.OnChanged = [this](const std::string& v) { seen.push_back(v); };
    s.Refresh();
    s.show();
  }
  void TearDown() override { s.hidePopup(); }
  // Chooses option i from the open menu as a user would.
  void choose(int i) {
    s.showPopup();
    ASSERT_TRUE(waitFor([&] { return s.view()->isVisible(); }));
    QModelIndex idx = s.view()->model()->index(i, 0);
    s.view()->setCurrentIndex(idx);
    QTest::keyClick(s.view(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !s.view()->isVisible(); }));
  }
  Select s;
  std::vector<std::string> seen;
};

TEST_F(SelectFixture, ChoosingTheSelectedOptionAgainRunsTheHandlerAgain) {
  choose(1);
  choose(1);
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "b"}));
  EXPECT_EQ(s.Selected, "b");
  s.updateSelected("b");  // owners pre-select and rely on the handler running
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(SelectFixture, HookThatReplacesTheOptionsIsSeenInThatOpening) {
  int hooks = 0;
  s.BeforePopup = [&] {
    ++hooks;
    s.Options = {"x", "y"};
  };
  s.showPopup();
  ASSERT_TRUE(waitFor([&] { return s.view()->isVisible(); }));
  EXPECT_EQ(hooks, 1);
  ASSERT_EQ(s.view()->model()->rowCount(), 2);
  EXPECT_EQ(s.view()->model()->index(1, 0).data().toString(), "y");
  s.hidePopup();
  choose(0);
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"x"}));
}

TEST_F(SelectFixture, SelectionCallsFollowTheOptions) {
  s.SetSelected("zz");  // no option: nothing, no handler
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(s.SelectedIndex(), -1);
  s.SetSelectedIndex(3);
  s.SetSelectedIndex(-1);
  EXPECT_TRUE(seen.empty());
  s.SetSelectedIndex(2);
  EXPECT_EQ(s.Selected, "c");
  s.SetOptions({"q"});  // the selection outlives its option
  EXPECT_EQ(s.Selected, "c");
  EXPECT_EQ(s.SelectedIndex(), -1);
  s.ClearSelected();
  EXPECT_EQ(seen, (std::vector<std::string>{"c", ""}));
  s.PlaceHolder = "";
  s.Refresh();  // an empty placeholder is shown as the default one
  EXPECT_EQ(s.PlaceHolder, "(Select one)");
}

TEST_F(SelectFixture, KeyTable) {
  struct Case {
    std::vector<std::string> options;
    std::string selected;
    Qt::Key key;
    std::string want;  // "" with no handler call
  };
  const Case cases[] = {
      {{"a", "b", "c"}, "", Qt::Key_Right, "a"},  {{"a", "b", "c"}, "a", Qt::Key_Right, "b"},
      {{"a", "b", "c"}, "c", Qt::Key_Right, "a"}, {{"a", "b", "c"}, "", Qt::Key_Left, "c"},
      {{"a", "b", "c"}, "a", Qt::Key_Left, "c"},  {{"a", "b", "c"}, "c", Qt::Key_Left, "b"},
      {{"a", "b", "c"}, "zz", Qt::Key_Left, "c"}, {{}, "", Qt::Key_Right, ""},
      {{}, "", Qt::Key_Left, ""},                 {{"a", "b", "c"}, "b", Qt::Key_A, ""},
  };
  for (const auto& c : cases) {
    s.Options = c.options;
    s.Selected = c.selected;
    s.Refresh();
    seen.clear();
    QTest::keyClick(&s, c.key);
    SCOPED_TRACE(c.selected + " key " + std::to_string(c.key));
    if (c.want.empty()) {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(s.Selected, c.selected);
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{c.want}));
    }
  }
  int hooks = 0;
  s.BeforePopup = [&] { ++hooks; };
  for (Qt::Key k : {Qt::Key_Space, Qt::Key_Up, Qt::Key_Down}) {
    QTest::keyClick(&s, k);
    ASSERT_TRUE(waitFor([&] { return s.view()->isVisible(); }));
    s.hidePopup();
  }
  EXPECT_EQ(hooks, 3);
}

// The list opens below its field, never over it (nor over the tab bar above it); at the screen's
// end it opens above the field.
TEST_F(SelectFixture, TheListOpensBelowItsFieldOrAboveItAtTheScreensEnd) {
  s.Options = {"a", "b", "c", "d", "e"};
  s.Refresh();
  s.updateSelected("e");  // styles that centre the list on the current item move it up most
  QRect screen = s.screen()->availableGeometry();
  for (bool atEnd : {false, true}) {
    SCOPED_TRACE(atEnd ? "at the screen's end" : "near the top");
    s.move(screen.left() + 20, atEnd ? screen.bottom() - s.height() - 2 : screen.top() + 80);
    ASSERT_TRUE(waitFor([&] { return s.mapToGlobal(QPoint(0, 0)).y() > screen.top(); }));
    s.showPopup();
    ASSERT_TRUE(waitFor([&] { return s.view()->isVisible(); }));
    QRect list(s.view()->window()->pos(), s.view()->window()->size());
    QRect field(s.mapToGlobal(QPoint(0, 0)), s.size());
    if (atEnd) {
      EXPECT_LE(list.bottom(), field.top()) << "list " << list.top() << "-" << list.bottom();
    } else {
      EXPECT_GE(list.top(), field.bottom()) << "list " << list.top() << "-" << list.bottom();
    }
    s.hidePopup();
  }
}

TEST_F(SelectFixture, DisabledSelectDoesNotOpen) {
  int hooks = 0;
  s.BeforePopup = [&] { ++hooks; };
  s.setEnabled(false);
  QTest::mouseClick(&s, Qt::LeftButton);
  s.showPopup();
  EXPECT_EQ(hooks, 0);
  EXPECT_FALSE(s.view()->isVisible());
}

TEST(SelectBinding, FollowsThePreferenceBothWays) {
  test::TempDir dir;
  Preferences p(dir.path() + "/prefs.json");
  ASSERT_TRUE(p.SetString("host", "b"));
  Select s;
  s.Options = {"a", "b"};
  s.Bind(p, "host");
  EXPECT_EQ(s.Selected, "b");  // a bound value that is an option is taken at once
  ASSERT_TRUE(p.SetString("host", "nope"));
  EXPECT_EQ(s.Selected, "b");
  ASSERT_TRUE(p.SetString("host", "a"));
  EXPECT_EQ(s.Selected, "a");
  s.updateSelected("b");  // a choice is written back
  EXPECT_EQ(p.String("host"), "b");
  s.Unbind();
  EXPECT_FALSE(s.OnChanged);
  ASSERT_TRUE(p.SetString("host", "a"));
  EXPECT_EQ(s.Selected, "b");
}

}  // namespace
}  // namespace zorv::app
