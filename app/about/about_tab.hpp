// The About tab: what the program is (description in the interface language, links to its
// sources and release), the update check's new-version link, the privacy check, and a window with
// the licence texts of the program, its libraries and its fonts.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include <QLayout>
#include <QPointer>

#include "base/error.hpp"

class QCheckBox;
class QLabel;

namespace zorv::app {

// Where the links point; build settings with neutral placeholders.
#ifndef ZORV_CODE_HOST
#define ZORV_CODE_HOST "code.zorv.example.org"
#endif
inline constexpr const char* kCodeHost = ZORV_CODE_HOST;
inline constexpr const char* kEngineOwner = "zorv";
inline constexpr const char* kEngineRepo = "zorv-engine";
inline constexpr const char* kFrontOwner = "zorv";
inline constexpr const char* kFrontRepo = "zorv-desktop";
inline constexpr const char* kFrontVersion = "0.1.0";
inline constexpr int kFrontBuild = 1;
inline constexpr const char* kMakerAccount = "zorv";
inline constexpr const char* kProductRepo = "zorv";

// A vertical layout whose items overlap: each item's minimum height, times tight, is the room it
// takes; hidden items take none.
class TightVBox : public QLayout {
 public:
  explicit TightVBox(float tight, QWidget* parent = nullptr) : QLayout(parent), tight(tight) {
    setContentsMargins(0, 0, 0, 0);
  }
  ~TightVBox() override;
  float tight;
  void addItem(QLayoutItem* item) override { items_.push_back(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int i) const override;
  QLayoutItem* takeAt(int i) override;
  QSize minimumSize() const override;
  QSize sizeHint() const override { return minimumSize(); }
  void setGeometry(const QRect& r) override;

 private:
  std::vector<QLayoutItem*> items_;
};

struct LicenceSection {
  std::string title;
  std::string text;
};
// The licence text's blocks: the first titled "zorv", each closed by a line of "-----...",
// which is followed by an empty line, the next title and another empty line. A line longer than
// 64 KiB ends the reading; the blocks closed so far stay.
std::vector<LicenceSection> parseLicences(std::istream& in);
// The program's licence text, then one "Font: <family>" section per licence of the font folder.
std::vector<LicenceSection> licenceSections();
// Opens one more licence window (350 x 700) over the sections.
QWidget* openLicenceWindow(const std::vector<LicenceSection>& sections);

// The application metadata as the toolkit reports it for the running program; a desktop build
// without packaging has build 0.
struct AppMetadataInfo {
  std::string version;
  int build = 0;
};
AppMetadataInfo toolkitMetadata();
// The embedded metadata file (TOML) that VersionBuild falls back on.
std::string metadataFileText();
struct VersionInfo {
  std::string version;
  int build = 0;
};
Result<VersionInfo> VersionBuild(const AppMetadataInfo& toolkit, const std::string& fallback);

// The product description of a language tag, "<b>" and "</b>" removed; "" for other tags.
std::string productDescription(const std::string& tag);

// What the latest About build leaves for later, kept by the App: the privacy check and the
// function that sets it from the preference without running its handler, and the new-version
// link. GUI thread.
struct AboutState {
  QPointer<QCheckBox> privacyCheck;
  std::function<void()> syncPrivacyCheck;
  QPointer<QLabel> newVersionLink;
};
QPointer<QCheckBox>& privacyCheck();
std::function<void()>& syncPrivacyCheck();
QPointer<QLabel>& newVersionLink();

}  // namespace zorv::app
