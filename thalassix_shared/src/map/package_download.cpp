// The network client of region package downloads: head first, then the body in pieces as they arrive.

#include "map/package_download.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <coroutine>

namespace thalassix {

namespace {

// A re-armable wake-up for one waiting coroutine, resumed from the event loop (never inside the
// signal that woke it). Queued resumptions die with `context`.
class Wake {
public:
    explicit Wake(QObject* context) : context_(context) {}

    void notify() {
        pending_ = true;
        if (auto waiter = waiter_) {
            waiter_ = {};
            QMetaObject::invokeMethod(
                context_, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        }
    }

    auto operator co_await() noexcept {
        struct Awaiter {
            Wake& w;
            bool await_ready() const noexcept { return w.pending_; }
            void await_suspend(std::coroutine_handle<> h) noexcept { w.waiter_ = h; }
            void await_resume() const noexcept { w.pending_ = false; }
        };
        return Awaiter{*this};
    }

private:
    QObject* context_;
    bool pending_ = false;
    std::coroutine_handle<> waiter_;
};

class NetworkAnswer : public PackageDownloadAnswer {
public:
    NetworkAnswer(QNetworkReply* reply, QString url, PackageDownloadTimeouts timeouts)
        : reply_(reply), url_(std::move(url)), timeouts_(timeouts), wake_(&context_) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, &context_, [this] {
            timedOut_ = true;
            if (reply_) reply_->abort();
            wake_.notify();
        });
        QObject::connect(reply_, &QNetworkReply::metaDataChanged, &context_, [this] { wake_.notify(); });
        QObject::connect(reply_, &QNetworkReply::readyRead, &context_, [this] { wake_.notify(); });
        QObject::connect(reply_, &QNetworkReply::finished, &context_, [this] { wake_.notify(); });
    }

    ~NetworkAnswer() override {
        if (reply_) {
            QObject::disconnect(reply_, nullptr, &context_, nullptr);
            reply_->abort();
            reply_->deleteLater();
        }
    }

    QCoro::Task<void> waitForHead() {
        timer_.start(timeouts_.head);
        while (!headKnown()) co_await wake_;
        timer_.stop();
        if (timedOut_) throw platform::HttpClientException(QStringLiteral("no answer in time"), url_);
        if (!statusAttribute().isValid())
            throw platform::HttpClientException(QStringLiteral("request failed: ") + reply_->errorString(), url_);
    }

    int status() const override { return statusAttribute().toInt(); }

    QString header(const QString& name) const override {
        if (!reply_) return {};
        return QString::fromLatin1(reply_->rawHeader(name.toLatin1()));
    }

    QCoro::Task<QByteArray> next() override {
        for (;;) {
            if (!reply_) throw platform::HttpClientException(QStringLiteral("download closed"), url_);
            if (reply_->bytesAvailable() > 0) {
                QByteArray chunk = reply_->readAll();
                delivered_ += chunk.size();
                co_return chunk;
            }
            if (timedOut_) throw platform::HttpClientException(QStringLiteral("no data in time"), url_);
            if (reply_->isFinished()) {
                if (reply_->error() != QNetworkReply::NoError)
                    throw platform::HttpClientException(QStringLiteral("transfer failed: ") + reply_->errorString(),
                                                        url_);
                // A body shorter than the length its head declared ended with its connection,
                // whatever the transport made of that: it is a failed transfer, never the whole.
                bool declared = false;
                const qint64 length = reply_->header(QNetworkRequest::ContentLengthHeader).toLongLong(&declared);
                if (declared && delivered_ < length)
                    throw platform::HttpClientException(QStringLiteral("transfer cut short"), url_);
                co_return QByteArray();
            }
            timer_.start(timeouts_.chunk);
            co_await wake_;
            timer_.stop();
        }
    }

private:
    QVariant statusAttribute() const {
        return reply_ ? reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
    }
    bool headKnown() const { return timedOut_ || !reply_ || reply_->isFinished() || statusAttribute().isValid(); }

    QPointer<QNetworkReply> reply_;
    QString url_;
    PackageDownloadTimeouts timeouts_;
    QObject context_;
    QTimer timer_;
    Wake wake_;
    bool timedOut_ = false;
    qint64 delivered_ = 0;  // body bytes handed out by next()
};

class NetworkClient : public PackageDownloadClient {
public:
    explicit NetworkClient(PackageDownloadTimeouts timeouts) : timeouts_(timeouts) {
        manager_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }

    QCoro::Task<std::unique_ptr<PackageDownloadAnswer>> get(QString url, platform::HttpHeaders headers) override {
        if (closed_) throw platform::HttpClientException(QStringLiteral("client closed"), url);
        QNetworkRequest request{QUrl(url)};
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        request.setRawHeader("Accept-Encoding", "identity");
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            request.setRawHeader(it.key().toLatin1(), it.value().toUtf8());
        auto answer = std::make_unique<NetworkAnswer>(manager_.get(request), url, timeouts_);
        co_await answer->waitForHead();
        co_return std::unique_ptr<PackageDownloadAnswer>(std::move(answer));
    }

    void close() override {
        closed_ = true;
        for (QNetworkReply* reply : manager_.findChildren<QNetworkReply*>()) reply->abort();
    }

private:
    PackageDownloadTimeouts timeouts_;
    QNetworkAccessManager manager_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<PackageDownloadClient> makeNetworkPackageDownloadClient(PackageDownloadTimeouts timeouts) {
    return std::make_unique<NetworkClient>(timeouts);
}

}  // namespace thalassix
