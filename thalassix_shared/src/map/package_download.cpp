// The network client of region package downloads and the online searches: head first, then the
// body in pieces as they arrive, each request on an exchange of its own.

#include "map/package_download.h"

#include "http_client/http_exchange.h"
#include "http_client/network_http_client.h"

#include <QObject>
#include <QTimer>
#include <QUrl>

#include <limits>
#include <vector>

namespace thalassix {

namespace {

using platform::ExchangeFailure;
using platform::ExchangeStream;
using platform::HttpClientException;

HttpClientException failureOf(const ExchangeFailure& failure, const QString& url) {
    switch (failure.kind()) {
    case ExchangeFailure::Kind::Timeout:
        return HttpClientException(QStringLiteral("no data in time"), url);
    case ExchangeFailure::Kind::Aborted:
        return HttpClientException(QStringLiteral("download closed"), url);
    default:
        return HttpClientException(QStringLiteral("transfer failed: ") + failure.reason(), url);
    }
}

class StreamAnswer : public PackageDownloadAnswer {
public:
    StreamAnswer(std::shared_ptr<ExchangeStream> stream, QString url)
        : stream_(std::move(stream)), url_(std::move(url)) {}
    // Dropping the answer drops its connection, with whatever of the body is still coming.
    ~StreamAnswer() override { stream_->abort(); }

    int status() const override { return stream_->status(); }

    QString header(const QString& name) const override {
        return QString::fromLatin1(stream_->header(name.toLower().toLatin1()));
    }

    QCoro::Task<QByteArray> next() override {
        const std::shared_ptr<ExchangeStream> stream = stream_;
        const QString url = url_;
        try {
            co_return co_await stream->next();
        } catch (const ExchangeFailure& failure) {
            // A body shorter than its framing says is a failed transfer, never the whole.
            throw failureOf(failure, url);
        }
    }

private:
    std::shared_ptr<ExchangeStream> stream_;
    QString url_;
};

class NetworkClient : public PackageDownloadClient {
public:
    explicit NetworkClient(PackageDownloadTimeouts timeouts) : timeouts_(timeouts) {}

    QCoro::Task<std::unique_ptr<PackageDownloadAnswer>> get(QString url, platform::HttpHeaders headers) override {
        if (closed_) throw HttpClientException(QStringLiteral("client closed"), url);
        // https only, plain http only to this machine.
        if (!platform::NetworkHttpClient::isAllowedUrl(url))
            throw HttpClientException(QStringLiteral("only https addresses are allowed"), url);

        platform::ExchangeRequest request;
        request.method = "GET";
        request.url = QUrl(url, QUrl::StrictMode);
        // Byte ranges and sizes count the bytes as they come: nothing is inflated behind our back.
        request.headers.emplaceBack("accept-encoding", "identity");
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            request.headers.emplaceBack(it.key().toLatin1(), it.value().toUtf8());
        // The callers count the body against limits of their own, each with its own code.
        request.maxBodyBytes = std::numeric_limits<std::int64_t>::max();
        const int head = int(timeouts_.head.count());
        request.timeouts = {head, head, head, int(timeouts_.chunk.count()), int(timeouts_.whole.count())};

        auto stream = std::make_shared<ExchangeStream>(std::move(request));
        std::erase_if(open_, [](const std::weak_ptr<ExchangeStream>& entry) { return entry.expired(); });
        open_.push_back(stream);
        // The head's time counts from the start, whatever the steps before it took.
        QObject context;
        bool late = false;
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer);
        QObject::connect(&deadline, &QTimer::timeout, &context, [&late, stream] {
            late = true;
            stream->abort();
        });
        deadline.start(timeouts_.head);
        try {
            co_await stream->open();
        } catch (const ExchangeFailure& failure) {
            if (late || failure.kind() == ExchangeFailure::Kind::Timeout)
                throw HttpClientException(QStringLiteral("no answer in time"), url);
            throw failureOf(failure, url);
        }
        deadline.stop();
        co_return std::unique_ptr<PackageDownloadAnswer>(std::make_unique<StreamAnswer>(stream, url));
    }

    void close() override {
        closed_ = true;
        for (const std::weak_ptr<ExchangeStream>& entry : open_)
            if (const auto stream = entry.lock()) stream->abort();
        open_.clear();
    }

private:
    PackageDownloadTimeouts timeouts_;
    bool closed_ = false;
    // Every request made, to be aborted on close; the expired ones are dropped as new ones come.
    std::vector<std::weak_ptr<ExchangeStream>> open_;
};

}  // namespace

std::unique_ptr<PackageDownloadClient> makeNetworkPackageDownloadClient(PackageDownloadTimeouts timeouts) {
    return std::make_unique<NetworkClient>(timeouts);
}

}  // namespace thalassix
