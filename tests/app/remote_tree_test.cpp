// The remote tree over the built-in server on loopback: the placeholder while the server is away,
// background loads that fill the tree level by level, and refreshes limited to one a second.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_test_util.hpp"
#include "webdav/remote_tree.hpp"
#include "web/server.hpp"

namespace zorv::app {
namespace {

using test::waitFor;

struct RemoteTreeTest : ::testing::Test {
  test::TempDir dir;
  web::WebDAVServer server;
  std::string addr;

  void SetUp() override {
    std::filesystem::create_directories(dir.path() + "/served/sub/deeper");
    std::ofstream(dir.path() + "/served/b.txt") << "bee";
    std::ofstream(dir.path() + "/served/A.txt") << "a";
    std::ofstream(dir.path() + "/served/sub/deeper/leaf.txt") << "leaf";
    start("127.0.0.1:0");
    addr = server.BoundAddress();
  }
  void TearDown() override { (void)server.Stop(); }
  void start(const std::string& a) {
    (void)server.Start(a, dir.path() + "/served", false, {});
    ASSERT_TRUE(server.IsActive());
  }
  std::unique_ptr<WebDAVFileTree> tree() {
    return std::make_unique<WebDAVFileTree>(*web::ParseDavURL("http://" + addr + "/"));
  }
  // Names under a model index, in the model's order.
  static std::vector<std::string> names(WebDAVFileTree& t, const QModelIndex& parent) {
    std::vector<std::string> out;
    for (int i = 0; i < t.rowCount(parent); ++i) out.push_back(t.data(t.index(i, 0, parent), Qt::DisplayRole).toString().toStdString());
    return out;
  }
  static QModelIndex child(WebDAVFileTree& t, const QModelIndex& parent, const std::string& name) {
    for (int i = 0; i < t.rowCount(parent); ++i) {
      auto ix = t.index(i, 0, parent);
      if (t.data(ix, Qt::DisplayRole).toString().toStdString() == name) return ix;
    }
    return {};
  }
};

TEST_F(RemoteTreeTest, FirstDisplayLoadsTheRootThenEveryFolderBelow) {
  auto t = tree();
  QModelIndex root = t->index(0, 0);
  EXPECT_EQ(t->rowCount(root), 0);  // not listed yet: empty at once, the load runs behind
  ASSERT_TRUE(t->canFetchMore(root));
  t->fetchMore(root);
  ASSERT_TRUE(waitFor([&] { return t->rowCount(root) == 3; }));
  root = t->index(0, 0);
  EXPECT_EQ(names(*t, root), (std::vector<std::string>{"sub", "A.txt", "b.txt"}));  // folders first, bytewise
  EXPECT_TRUE(t->hasChildren(child(*t, root, "sub")));
  EXPECT_FALSE(t->hasChildren(child(*t, root, "b.txt")));
  // Opening every branch lists the deeper levels without being asked.
  ASSERT_TRUE(waitFor([&] {
    auto deeper = child(*t, child(*t, t->index(0, 0), "sub"), "deeper");
    return deeper.isValid() && names(*t, deeper) == std::vector<std::string>{"leaf.txt"};
  }));
  auto sub = child(*t, t->index(0, 0), "sub");
  EXPECT_EQ(t->parent(sub), t->index(0, 0));
  EXPECT_EQ(t->parent(child(*t, sub, "deeper")), sub);

  // Closing an inner folder forgets its listing; opening it lists it again.
  t->BranchClosed(sub);
  sub = child(*t, t->index(0, 0), "sub");
  EXPECT_EQ(t->rowCount(sub), 0);
  EXPECT_TRUE(t->canFetchMore(sub));
  t->fetchMore(sub);
  ASSERT_TRUE(waitFor([&] { return t->rowCount(child(*t, t->index(0, 0), "sub")) == 1; }));
}

TEST_F(RemoteTreeTest, PlaceholderWhileTheServerIsAwayThenItsChildren) {
  auto t = tree();
  (void)server.Stop();
  t->ForceRefresh();
  ASSERT_TRUE(waitFor([&] { return t->NodeOf(t->RootID()) && t->NodeOf(t->RootID())->Name == "zorv"; }));
  EXPECT_EQ(t->data(t->index(0, 0), Qt::DisplayRole).toString(), "zorv");
  EXPECT_EQ(t->rowCount(t->index(0, 0)), 0);
  start(addr);
  t->ForceRefresh();
  ASSERT_TRUE(waitFor([&] { return t->rowCount(t->index(0, 0)) == 3; }));
  EXPECT_EQ(t->NodeOf(t->RootID())->Name, t->RootID());
}

TEST_F(RemoteTreeTest, RefreshesWithinASecondStartOneRun) {
  auto t = tree();
  t->Refresh();  // within a second of creation: the first display loads instead
  EXPECT_EQ(t->RefreshRuns(), 0);
  t->BranchClosed(t->index(0, 0));  // closing the root reloads at once
  t->Refresh();
  t->Refresh();
  EXPECT_EQ(t->RefreshRuns(), 1);
  ASSERT_TRUE(waitFor([&] { return t->rowCount(t->index(0, 0)) == 3; }));
  t->ForceRefresh();
  EXPECT_EQ(t->RefreshRuns(), 2);
}

TEST_F(RemoteTreeTest, NothingRefreshesWhileAnotherTabIsShown) {
  auto t = tree();
  t->SendTabShown = [] { return false; };
  t->ForceRefresh();
  t->BranchClosed(t->index(0, 0));
  t->Refresh();
  EXPECT_EQ(t->RefreshRuns(), 0);
}

TEST_F(RemoteTreeTest, WithoutARootURLAPlaceholderAddress) {
  WebDAVFileTree t(std::nullopt);
  EXPECT_EQ(t.RootURL().port, "8080");
  EXPECT_EQ(t.RootURL().path, "/");
  EXPECT_EQ(t.RootURL().scheme, "http");
}

}  // namespace
}  // namespace zorv::app
