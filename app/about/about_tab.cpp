/*
 * Builds the About page and keeps the few handles that later code needs to change it. The page is
 * assembled once, from links, the privacy check, the description and the licence button.
 * AboutState then holds guarded pointers to the check and the hidden new-version link, plus the
 * function that sets the check from the preference. The callback stored for the tab runs that
 * function and, if the preference allows, starts a worker that may fill in the hidden link. The
 * worker gets the link only as a QPointer, because the page can be gone before the answer arrives.
 */
#include "about/about_tab.hpp"

#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "core/app.hpp"
#include "widgets/accordion.hpp"
#include "base/log.hpp"
#include "look/i18n.hpp"
#include "prefs/prefs.hpp"
#include "about/privacy_consent.hpp"
#include "files/storage.hpp"
#include "core/tabs.hpp"
#include "look/theme.hpp"
#include "about/update_check.hpp"

namespace zorv::app {
namespace {

// A link line of the tight box: the padding above and below is what the next line overlaps.
QLabel* hyperlink(QWidget* parent, const QString& name, const QString& text, const QString& target) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setContentsMargins(4, 6, 4, 6);
  l->setTextFormat(Qt::RichText);
  // An empty text leaves the label blank, for a link that is filled in later or stays hidden.
  if (!text.isEmpty())
    l->setText(QString("<a href=\"%1\">%2</a>").arg(target.toHtmlEscaped(), text.toHtmlEscaped()));
  l->setToolTip(target);
  QObject::connect(l, &QLabel::linkActivated, l, [](const QString& u) { (void)OpenURL(u.toStdString()); });
  return l;
}

// The visible text carries the build, as in "v0.1.0_1", while releaseTarget leaves it out because
// the tag is only "v0.1.0".
QString releaseText(const char* owner, const char* repo, const std::string& version, int build) {
  return QString::fromStdString(fmt::format("{}/{}/{} v{}_{}", kCodeHost, owner, repo, version, build));
}

QString releaseTarget(const char* owner, const char* repo, const std::string& version) {
  return QString::fromStdString(fmt::format("https://{}/{}/{}/releases/tag/v{}", kCodeHost, owner, repo, version));
}

}  // namespace

QPointer<QCheckBox>& privacyCheck() { return zorvApp().part<AboutState>().privacyCheck; }

std::function<void()>& syncPrivacyCheck() { return zorvApp().part<AboutState>().syncPrivacyCheck; }

QPointer<QLabel>& newVersionLink() { return zorvApp().part<AboutState>().newVersionLink; }

QWidget* openLicenceWindow(const std::vector<LicenceSection>& sections) {
  // A window of its own, owned by the main window so that it closes with it.
  QWidget* owner = nullptr;
  // Found by object name. Without such a window the owner stays null, and the licence window then
  // lives until it is closed.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "mainWindow") owner = w;
  auto* win = new QWidget(owner, Qt::Window);
  win->setObjectName("licenceWindow");
  win->setAttribute(Qt::WA_DeleteOnClose);
  win->setWindowTitle(lpq("License Info"));
  auto* acc = new Accordion;
  acc->setObjectName("licenceAccordion");
  for (const auto& s : sections) {
    auto* text = new QLabel(QString::fromStdString(s.text));
    text->setObjectName("licenceText");
    text->setWordWrap(true);
    // Plain text keeps angle brackets in a licence from being read as markup.
    text->setTextFormat(Qt::PlainText);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    acc->Append(QString::fromStdString(s.title), text);
  }
  auto* scroll = new QScrollArea(win);
  // Lets the accordion follow the window's width, which the word-wrapped labels need since
  // horizontal scrolling is off.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(acc);
  auto* box = new QVBoxLayout(win);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(scroll);
  win->resize(350, 700);
  win->show();
  return win;
}

TabItem aboutTabItem(QApplication*, QWidget* window) {
  auto* page = new QWidget;
  page->setObjectName("aboutTab");

  auto* description = new QLabel(QString::fromStdString(productDescription(currentLang())), page);
  description->setObjectName("aboutDescription");
  description->setWordWrap(true);
  description->setContentsMargins(6, 6, 6, 6);

  auto* licence = new QPushButton(lpq("License Info"), page);
  licence->setObjectName("licenceButton");
  // The texts (the fonts' licences are unpacked) are read when first asked for, not at start-up.
  QObject::connect(licence, &QPushButton::clicked, licence, [sections = std::vector<LicenceSection>()]() mutable {
    // The lambda is mutable so that its captured list survives between clicks; an empty result is
    // read again on the next click.
    if (sections.empty()) sections = licenceSections();
    openLicenceWindow(sections);
  });

  QLabel* engine = hyperlink(page, "engineLink", QString::fromStdString(fmt::format("{}/{}/{}", kCodeHost, kEngineOwner, kEngineRepo)),
                             QString::fromStdString(fmt::format("https://{}/{}/{}/releases/latest", kCodeHost, kEngineOwner, kEngineRepo)));

  auto* check = new QCheckBox(lpq("I agree to the Privacy Policy"), page);
  check->setObjectName("privacyCheck");
  check->setContentsMargins(4, 6, 4, 6);
  // The new state is ignored: ticking and unticking both open the dialog. The box has already
  // changed by then, and privacyAnswered puts it in line with the stored preference.
  QObject::connect(check, &QCheckBox::toggled, check, [window](bool) {
    showPrivacyConsent(window, [window](ConsentAnswer a) { privacyAnswered(window, a); });
  });
  privacyCheck() = check;
  // The sync function lives in AboutState and can outlast the page, so it holds a guarded pointer
  // and does nothing once the check is gone.
  QPointer<QCheckBox> guard(check);
  syncPrivacyCheck() = [guard] {
    if (!guard) return;
    // setChecked emits toggled when the state changes, and without the blocker that would open the
    // consent dialog.
    QSignalBlocker block(guard.data());
    guard->setChecked(prefs().get(pref::privacyAccepted));
  };
  syncPrivacyCheck()();

  QLabel* front = hyperlink(page, "frontLink", releaseText(kFrontOwner, kFrontRepo, kFrontVersion, kFrontBuild),
                            releaseTarget(kFrontOwner, kFrontRepo, kFrontVersion));

  auto version = VersionBuild(toolkitMetadata(), metadataFileText());
  QLabel* release = version ? hyperlink(page, "releaseLink", releaseText(kMakerAccount, kProductRepo, version->version, version->build),
                                        releaseTarget(kMakerAccount, kProductRepo, version->version))
                            : hyperlink(page, "releaseLink", "", "");
  // The label exists even without a version, so the list of links below stays the same; TightVBox
  // gives a hidden item no room.
  release->setVisible(bool(version));
  if (!version) LOG_DEBUG("version: {}", version.error().text());

  QLabel* fresh = hyperlink(page, "newVersionLink", "", "");
  fresh->setVisible(false);
  newVersionLink() = fresh;

  // Only on Android: the system's page of this application.
  auto* appInfo = new QPushButton(themeIcon("info"), lpq("App info"), page);
  appInfo->setObjectName("appInfoButton");
  appInfo->setVisible(false);

  auto* links = new QWidget(page);
  links->setObjectName("aboutLinks");
  // The factor 0.6 and the 0.4 in the margin below belong together: change one and the other must
  // follow. For a link 30 high the margin is 12 + 2 = 14.
  auto* tight = new TightVBox(0.6f, links);
  // The last line overhangs the layout's height by the part the next one would have covered.
  links->setContentsMargins(0, 0, 0, static_cast<int>(engine->minimumSizeHint().height() * 0.4) + 2);
  for (QWidget* w : {static_cast<QWidget*>(engine), static_cast<QWidget*>(front), static_cast<QWidget*>(release),
                     static_cast<QWidget*>(fresh)})
    tight->addWidget(w);

  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->addWidget(appInfo);
  column->addWidget(links);
  // Below the links, not overlapping them as they overlap each other: taller glyphs (Japanese)
  // jammed its text against the last link.
  column->addWidget(check);
  column->addWidget(description);
  column->addWidget(licence);
  // Takes up the spare height, so the rows stay together at the top of a tall window.
  column->addStretch(1);
  auto* scroll = new QScrollArea(page);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(inner);
  auto* box = new QVBoxLayout(page);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(scroll);

  // If the version is unknown this is empty and the check compares against "v", which is no
  // version, so any fetched tag other than "v" would be shown as new.
  std::string running = version ? version->version : "";
  QPointer<QLabel> linkGuard(fresh);
  // Replaces an earlier callback under this key. Running it often is cheap: while the cached tag
  // is fresh, the worker sends no request.
  tabCallbacks()[kAboutTab] = [running, linkGuard] {
    if (auto& sync = syncPrivacyCheck()) sync();
    // Tested here to avoid starting a worker for nothing; newVersionCheck tests it again on its
    // own.
    if (!prefs().get(pref::checkVersion)) {
      LOG_DEBUG("skip version check: check-version disabled");
      return;
    }
    // Shutdown cancels its request through the application context, then joins it.
    zorvApp().tasks().Spawn([running, linkGuard] { newVersionCheck(releaseCache(), running, linkGuard); });
  };
  return {QString(), themeIcon("info"), page};
}

}  // namespace zorv::app
