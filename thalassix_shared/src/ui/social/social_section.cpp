// The buddies section of the home screen and the dive menu's "share with
// friends": the page is kept while it lives and handed each new context; the
// share dialog opens with the dive's map place and holds the home screen busy.

#include "ui/social/social_section.h"
#include "ui/shell/dialog_barrier.h"

#include "core/errors.h"
#include "core/util.h"
#include "social/social_client.h"
#include "social/social_texts.h"
#include "ui/shell/guarded_dialog.h"
#include "ui/shell/home_screen.h"
#include "ui/social/social_dialogs.h"
#include "ui/social/social_page.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace thalassix {
namespace {

QString packagesFolder(const QString& logbookPath) {
    return QFileInfo(logbookPath).dir().filePath(QStringLiteral("map-packages"));
}

QCoro::Task<void> openShareDialog(QPointer<HomeScreen> home, Json dive) {
    const HomeContext context = home->context();
    const bool german = context.strings.german();
    const std::shared_ptr<SocialClient> client = context.social;
    // Without a buddies client there is nobody to share with.
    require(client != nullptr, "account_changed");
    const QString diveId = toQString(dive.value("id", std::string()));
    auto reading = context.mapOperation("dive_details", Json{{"dive_id", toStd(diveId)}});
    const Json details = co_await reading;
    if (!home) co_return;
    std::optional<Json> place;
    if (details.is_object() && details.value("place", Json()).is_object()) place = details["place"];
    const auto confirmedDive = context.confirmedDive;
    auto* dialog = new DiveShareDialog(
        client, diveId, [confirmedDive, diveId] { return confirmedDive(diveId); }, std::move(place), german, home);
    // Deleted only after its answer arrived: the wait resumes through the dialog's own event queue.
    const QPointer<DiveShareDialog> guard(dialog);
    auto finished = dialogFinished(dialog);
    openClosingBeside(dialog);
    co_await finished;
    if (guard) guard->deleteLater();
}

}  // namespace

void installBuddiesScreens(HomeScreen& home) {
    auto page = std::make_shared<QPointer<DiveSocialPage>>();
    home.setSectionPage(Section::Buddies, [page](HomeScreen& screen) -> QWidget* {
        const HomeContext& context = screen.context();
        if (!context.social) {
            // No client, no page: the section says so, and a later client starts a fresh page.
            *page = nullptr;
            return nullptr;
        }
        const QString folder = packagesFolder(context.path);
        const bool german = context.strings.german();
        // The page lives while its section stays shown; shown again after another section it
        // starts afresh, so it reads the relationships anew and opens the region package that
        // the map section may have installed meanwhile. The home screen deletes the former page
        // when it takes the new one. While the section is away its holder is hidden.
        QWidget* holder = *page ? (*page)->parentWidget() : nullptr;
        if (*page && holder && holder->isHidden()) *page = nullptr;
        if (*page)
            (*page)->setConfiguration(context.social, folder, german);
        else
            *page = new DiveSocialPage(context.social, folder, german);
        return page->data();
    });
    home.shareDive = [](HomeScreen& screen, const Json& dive) {
        const QPointer<HomeScreen> self(&screen);
        screen.action([self, dive]() -> QCoro::Task<void> { return openShareDialog(self, dive); });
    };
}

}  // namespace thalassix
