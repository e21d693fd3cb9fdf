// Locking widget groups: italics, undone edits, disabled controls, containers walked, refreshes
// through the hand-off queue.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "app_test_util.hpp"
#include "core/do_monitor.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {

TEST(AllEnabled, LocksByKindAndUnlocksAgain) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* entry = new QLineEdit("fixed", &window);
  auto* label = new QLabel("label", &window);
  auto* check = new QCheckBox(&window);
  auto* button = new QPushButton("go", &window);
  auto* box = new QWidget(&window);  // a container with an entry and a select inside
  auto* inner = new QVBoxLayout(box);
  auto* innerEntry = new QLineEdit("inner", box);
  auto* select = new QComboBox(box);
  inner->addWidget(innerEntry);
  inner->addWidget(select);
  auto* bar = new QProgressBar(&window);
  auto* text = new QPlainTextEdit("notes", &window);
  for (QWidget* w : std::vector<QWidget*>{entry, label, check, button, box, bar, text}) layout->addWidget(w);
  window.show();

  DoMonitor monitor(Context::WithCancel(Context::Background()));
  setDoMonitor(&monitor);
  std::vector<QWidget*> all{entry, label, check, button, box, bar, text};
  EXPECT_FALSE(allEnabled(false, all));
  EXPECT_TRUE(entry->font().italic());
  EXPECT_TRUE(entry->isEnabled());  // still selectable and copyable
  EXPECT_TRUE(label->font().italic());
  EXPECT_TRUE(innerEntry->font().italic());
  EXPECT_FALSE(check->isEnabled());
  EXPECT_FALSE(button->isEnabled());
  EXPECT_FALSE(select->isEnabled());
  EXPECT_TRUE(bar->isEnabled());  // other kinds are only refreshed
  EXPECT_TRUE(text->isReadOnly());

  QTest::keyClicks(entry, "typed");
  EXPECT_EQ(entry->text(), "fixed");
  QTest::keyClicks(innerEntry, "x");
  EXPECT_EQ(innerEntry->text(), "inner");
  entry->selectAll();
  EXPECT_EQ(entry->selectedText(), "fixed");
  // The refreshes were handed to the queue, not made on the spot.
  ASSERT_TRUE(test::waitFor([&] { return monitor.handoffs() >= 1; }));

  EXPECT_TRUE(allEnabled(true, all));
  EXPECT_FALSE(entry->font().italic());
  EXPECT_TRUE(check->isEnabled());
  EXPECT_TRUE(select->isEnabled());
  EXPECT_FALSE(text->isReadOnly());
  entry->end(false);
  QTest::keyClicks(entry, "!");
  EXPECT_EQ(entry->text(), "fixed!");
  setDoMonitor(nullptr);
}

TEST(AllEnabled, AnEntryWithItsOwnChangeHandlerIsNotReverted) {
  QLineEdit entry("code");
  QStringList seen;
  setChangeHandler(&entry, [&](const QString& t) { seen << t; });
  entry.show();
  allEnabled(false, {&entry});
  EXPECT_TRUE(entry.font().italic());
  QTest::keyClicks(&entry, "x");
  // Its own handler decides (the code entry undoes edits itself); allEnabled does not.
  EXPECT_EQ(entry.text(), "codex");
  EXPECT_EQ(seen.last(), "codex");
  test::drainEvents();
}

TEST(AllShow, ShowsAndHides) {
  QWidget window;
  auto* a = new QLabel(&window);
  auto* b = new QPushButton(&window);
  window.show();
  allShow(false, {a, b, nullptr});
  EXPECT_FALSE(a->isVisible());
  EXPECT_FALSE(b->isVisible());
  allShow(true, {a, b});
  EXPECT_TRUE(a->isVisible());
  EXPECT_TRUE(b->isVisible());
}

}  // namespace
}  // namespace zorv::app
