// The brevets section host. The home screen asks for the page on every rebuild;
// the host hands the wallet page the current context and builds a new page
// when the owner (the page's identity key) changes.

#include "ui/wallet/wallet_section.h"
#include "ui/shell/wrapped_label.h"

#include "color_scheme/color_scheme.h"
#include "ui/shell/home_screen.h"
#include "ui/wallet/brevet_wallet.h"

#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include <memory>

namespace thalassix {
namespace {

class WalletSection : public QWidget {
public:
    explicit WalletSection(QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("wallet_section"));
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(0);
        // The quota line stays put above the scrolling page: a gap and a divider keep the cards
        // and buttons that scroll up under it apart from its text.
        quotaBar_ = new QWidget(this);
        quotaBar_->setObjectName(QStringLiteral("wallet_quota_bar"));
        auto* bar = new QVBoxLayout(quotaBar_);
        bar->setContentsMargins(0, 0, 0, 0);
        bar->setSpacing(0);
        quota_ = new WrappedLabel(QString(), quotaBar_);
        quota_->setObjectName(QStringLiteral("wallet_quota"));
        quota_->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
        quota_->setContentsMargins(24, 12, 24, 12);
        bar->addWidget(quota_);
        auto* divider = new QFrame(quotaBar_);
        divider->setObjectName(QStringLiteral("wallet_quota_divider"));
        divider->setFixedHeight(1);
        divider->setStyleSheet(QStringLiteral("background: palette(mid); border: none;"));
        bar->addWidget(divider);
        layout_->addWidget(quotaBar_);
    }

    void update(HomeScreen& home) {
        const HomeContext& context = home.context();
        const Json& status = context.syncStatus;
        const Json limits = status.is_object() ? status.value("wallet_limits", Json()) : Json();
        quotaBar_->setVisible(limits.is_object());
        if (limits.is_object()) quota_->setText(walletQuotaText(limits, home.s()));

        const auto owner = context.binding.is_object() ? context.binding.find("owner_id") : Json::const_iterator();
        const QString ownerId = context.binding.is_object() && owner != context.binding.end() && owner->is_string()
                                    ? toQString(owner->get<std::string>())
                                    : QString();
        // Without an owner there is no wallet to show.
        if (ownerId.isEmpty()) {
            delete page_.data();
            return;
        }
        BrevetWalletConfig config;
        config.databasePath = context.path;
        config.attachmentsFolder = QFileInfo(context.path).absoluteDir().filePath(QStringLiteral("attachments"));
        config.ownerId = ownerId;
        config.editable = context.session && context.session->id == ownerId;
        config.german = home.s().german();
        config.operation = context.walletOperation;
        config.refreshValue = status.is_object() ? status.value("wallet_refresh", Json()) : Json();
        if (page_ && page_->config().ownerId != ownerId) delete page_.data();
        if (page_) {
            page_->setConfig(std::move(config));
            return;
        }
        page_ = new BrevetWallet(std::move(config), this);
        const QPointer<HomeScreen> shell(&home);
        page_->onMessage = [shell](const QString& text) {
            if (shell) shell->message(text);
        };
        layout_->addWidget(page_, 1);
    }

private:
    QVBoxLayout* layout_;
    QWidget* quotaBar_;
    QLabel* quota_;
    QPointer<BrevetWallet> page_;
};

}  // namespace

void installWalletSection(HomeScreen& home) {
    auto section = std::make_shared<QPointer<WalletSection>>();
    home.setSectionPage(Section::Brevets, [section](HomeScreen& screen) -> QWidget* {
        if (!*section) *section = new WalletSection;
        (*section)->update(screen);
        return section->data();
    });
}

}  // namespace thalassix
