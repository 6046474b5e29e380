/*
 * Opens an archive over HTTP and answers tile loads by walking its directories down to a byte
 * range. Opening fetches the first block, checks the header and decodes the root directory before
 * a provider exists. A load joins or starts a flight for its tile id, which searches the root,
 * follows leaf pointers through the leaf cache and then fetches the tile's bytes. Errors below
 * that point travel as exceptions and become a logged error response at the tile level. The
 * disposed flag is checked between steps, since it can change while a request is awaited.
 */
#include "provider/pmtiles/pmtiles_vector_tile_provider.h"

#include "core/gzip.h"

#include <limits>
#include <stdexcept>

namespace vt {

namespace {

// Large enough for the header and, when it lies within these 16 KiB, the root directory as well,
// which saves open a second request.
constexpr std::uint64_t kFirstBlockLength = 16384;
constexpr std::size_t kLeafCacheEntries = 32;
// The cost limit works beside the entry count: at 48 per directory entry, 2097152 is reached at
// about 43,690 entries over all cached leaves.
constexpr std::int64_t kLeafCacheCost = 2097152;
constexpr std::int64_t kLeafEntryCost = 48;

// A host that ignores ranges and cannot give the bytes asked for.
class RangeNotSupportedException : public std::runtime_error {
public:
    explicit RangeNotSupportedException(const QString& message)
        : std::runtime_error((QStringLiteral("RangeNotSupported: ") + message).toStdString()), message_(message) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

// `a` must not exceed kMaxOffset, or the subtraction would wrap and let an overflow through.
// Header offsets are checked in parse, so callers pass one of those as `a`.
std::uint64_t addOffsets(std::uint64_t a, std::uint64_t b) {
    if (b > kMaxOffset - a) throw PmTilesException(QStringLiteral("malformed directory (offset overflow)"));
    return a + b;
}

// A directory length is bounded before any byte of it is fetched.
void checkDirectoryLength(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(kMaxInflatedDirectoryBytes)) {
        throw PmTilesException(QStringLiteral("directory length %1 exceeds the limit of %2 bytes")
                                   .arg(length)
                                   .arg(kMaxInflatedDirectoryBytes));
    }
}

// The size limit applies to the inflated bytes too, because a small compressed directory can
// expand far beyond its stored length. Any code other than gzip is read as plain bytes; open has
// already refused codes besides none and gzip.
std::shared_ptr<const PmTilesDirectory> decodeDirectory(const QByteArray& bytes, std::uint8_t compression) {
    if (compression == kCompressionGzip) {
        return std::make_shared<const PmTilesDirectory>(
            PmTilesDirectory::decode(gunzip(bytes, kMaxInflatedDirectoryBytes)));
    }
    return std::make_shared<const PmTilesDirectory>(PmTilesDirectory::decode(bytes));
}

// One request for `length` bytes at `offset`. Only the first block (`tolerateShort`) may come
// back shorter than asked; every other answer must carry exactly the bytes asked for.
QCoro::Task<QByteArray> fetch(std::shared_ptr<platform::HttpClient> client, QString url, platform::HttpHeaders headers,
                              std::uint64_t offset, std::uint64_t length, bool tolerateShort) {
    // Zero must be tested first, since length - 1 would wrap. The second test keeps the last
    // byte's position within kMaxOffset. The range header is inclusive: offset 0 and length 16384
    // ask for bytes=0-16383.
    if (length == 0 || offset > kMaxOffset - (length - 1)) {
        throw PmTilesException(QStringLiteral("malformed range (offset or length out of range)"));
    }
    auto ranged = headers;
    ranged.insert(QStringLiteral("range"), QStringLiteral("bytes=%1-%2").arg(offset).arg(offset + length - 1));
    // Tasks are named before they are awaited: no temporaries live across a suspension.
    auto request = client->get(url, ranged);
    const auto response = co_await std::move(request);
    const auto bodyLength = static_cast<std::uint64_t>(response.body.size());
    if (response.status == 206) {
        // A partial answer of the wrong size would otherwise be decoded as a cut-off directory or
        // handed out as a damaged tile.
        if (!tolerateShort && bodyLength != length) {
            throw platform::HttpClientException(
                QStringLiteral("HTTP 206 with %1 of %2 bytes for range request").arg(bodyLength).arg(length), url);
        }
        co_return response.body;
    }
    if (response.status == 200) {
        // Status 200 means the host ignored the range and sent the whole archive. For the first
        // block, an archive of 5,000 bytes is shorter than the 16,384 asked for and is taken as it
        // is.
        if (offset == 0 && tolerateShort && length >= bodyLength) co_return response.body;
        if (bodyLength < offset + length) {
            throw RangeNotSupportedException(QStringLiteral("host returned 200 with a short body for a range request"));
        }
        if (offset == 0 && length == bodyLength) co_return response.body;
        // Cuts the wanted piece out of the full body: offset 100 and length 50 give bytes 100 to
        // 149. The length test above guarantees that they are there.
        co_return response.body.mid(static_cast<qsizetype>(offset), static_cast<qsizetype>(length));
    }
    // A host may refuse a range that reaches past the end of a short archive, so the first block
    // is asked for once more without the added range header. If that does not give a 200 either,
    // the error below still reports the 416.
    if (response.status == 416 && tolerateShort) {
        auto retry = client->get(url, headers);
        const auto whole = co_await std::move(retry);
        if (whole.status == 200) co_return whole.body;
    }
    throw platform::HttpClientException(QStringLiteral("HTTP %1 for range request").arg(response.status), url);
}

}  // namespace

QCoro::Task<std::shared_ptr<PmTilesVectorTileProvider>> PmTilesVectorTileProvider::open(
    QString url, std::shared_ptr<platform::HttpClient> client, Logger logger, platform::HttpHeaders headers) {
    if (!client) throw std::invalid_argument("no HTTP client");
    auto firstRequest = fetch(client, url, headers, 0, kFirstBlockLength, true);
    const QByteArray first = co_await std::move(firstRequest);
    const auto header = PmTilesHeader::parse(first);
    // Both codes are checked here, once, so that an archive with an unreadable compression fails
    // on opening and not at its first tile.
    for (auto code : {header.internalCompression, header.tileCompression}) {
        if (code != kCompressionNone && code != kCompressionGzip) {
            throw PmTilesException(QStringLiteral("unsupported compression %1 (only none and gzip)").arg(code));
        }
    }
    checkDirectoryLength(header.rootDirectoryLength);
    const auto rootEnd = addOffsets(header.rootDirectoryOffset, header.rootDirectoryLength);
    QByteArray rootBytes;
    // A root at offset 127 with length 500 ends at 627 and is cut from the first block. One that
    // ends beyond the bytes received gets a request of its own, which must return its exact
    // length.
    if (rootEnd <= static_cast<std::uint64_t>(first.size())) {
        rootBytes = first.mid(static_cast<qsizetype>(header.rootDirectoryOffset),
                              static_cast<qsizetype>(header.rootDirectoryLength));
    } else {
        auto rootRequest = fetch(client, url, headers, header.rootDirectoryOffset, header.rootDirectoryLength, false);
        rootBytes = co_await std::move(rootRequest);
    }
    auto root = decodeDirectory(rootBytes, header.internalCompression);
    // url and headers are moved only here, after the last fetch that needs them.
    co_return std::make_shared<PmTilesVectorTileProvider>(Passkey{}, std::move(url), std::move(headers), header,
                                                          std::move(logger), std::move(client), std::move(root));
}

PmTilesVectorTileProvider::PmTilesVectorTileProvider(Passkey, QString url, platform::HttpHeaders headers,
                                                     PmTilesHeader header, Logger logger,
                                                     std::shared_ptr<platform::HttpClient> client,
                                                     std::shared_ptr<const PmTilesDirectory> root)
    : url_(std::move(url)),
      headers_(std::move(headers)),
      header_(header),
      logger_(std::move(logger)),
      client_(std::move(client)),
      root_(std::move(root)),
      leafCache_(kLeafCacheEntries, {.costOf =
                                         [](const DirectoryPtr& directory) {
                                             return static_cast<std::int64_t>(directory->entries().size()) *
                                                    kLeafEntryCost;
                                         },
                                     .maxCost = kLeafCacheCost,
                                     .onEvict = {}}) {}

QCoro::Task<TileResponse> PmTilesVectorTileProvider::load(TileKey key, CancellationTokenPtr token) {
    // The zoom test comes before any look at disposed_, so a key out of range gets NotFound even
    // after dispose. The limit of 26 keeps zxyToTileId from throwing out of load.
    if (key.z < header_.minZoom || key.z > header_.maxZoom || key.z > 26) co_return TileResponseNotFound{};
    auto self = shared_from_this();
    const auto tileId = zxyToTileId(key.z, key.x, key.y);
    // Concurrent loads of one tile share a single loadTile, which watches the joined token and not
    // the one of the caller that happened to start it. Capturing self keeps the provider alive
    // while the flight runs.
    SingleFlight<std::uint64_t, TileResponse>::Action action =
        [self, tileId](std::shared_ptr<JoinedCancellationToken> joined) {
            return self->loadTile(tileId, std::move(joined));
        };
    auto flight = tileFlights_.run(tileId, std::move(action), std::move(token));
    co_return co_await std::move(flight);
}

// Searches one directory per round. An entry with a run length is the tile itself; one without
// leads to the leaf searched in the next round. The fixed number of rounds also ends the walk when
// leaf entries point back at each other.
QCoro::Task<TileResponse> PmTilesVectorTileProvider::loadTile(std::uint64_t tileId, CancellationTokenPtr token) {
    auto self = shared_from_this();
    QString failure;
    try {
        DirectoryPtr directory = root_;
        // The root and at most two leaf levels below it.
        for (int level = 0; level < 3; ++level) {
            if (disposed_ || token->isCancelled()) co_return TileResponseCancelled{};
            const auto entry = directory->find(tileId);
            if (!entry) co_return TileResponseNotFound{};
            if (entry->runLength != 0) {
                // An empty entry has no bytes to ask for.
                if (entry->length == 0) co_return TileResponseNotFound{};
                // Tile offsets count from the start of the tile-data section, leaf offsets from
                // that of the leaf section.
                const auto offset = addOffsets(header_.tileDataOffset, entry->offset);
                auto read = fetchRetrying(offset, entry->length, token);
                const auto bytes = co_await std::move(read);
                if (!bytes) co_return TileResponseCancelled{};
                if (bytes->isEmpty()) co_return TileResponseNotFound{};
                co_return TileResponseData{*bytes};
            }
            auto leaf = leafDirectory(*entry);
            directory = co_await std::move(leaf);
            if (disposed_ || token->isCancelled()) co_return TileResponseCancelled{};
        }
        co_return TileResponseNotFound{};
    } catch (const std::exception& error) {
        failure = QString::fromStdString(error.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // A failure that follows disposal or cancellation is answered as cancelled and stays out of
    // the log. This covers the exception readLeaf throws when the provider is disposed before its
    // request.
    if (disposed_ || token->isCancelled()) co_return TileResponseCancelled{};
    logger_.log(QStringLiteral("pmtiles tile %1 failed: %2").arg(tileId).arg(failure));
    co_return TileResponseError{};
}

// Sends one request that must return exactly `length` bytes. An empty optional means that the
// provider was disposed or the token cancelled before the request went out; failures come as
// exceptions. A rejected range is logged with its reason here and passed on, so that loadTile
// still turns it into an error response.
QCoro::Task<std::optional<QByteArray>> PmTilesVectorTileProvider::fetchRetrying(std::uint64_t offset,
                                                                                std::uint64_t length,
                                                                                CancellationTokenPtr token) {
    if (disposed_ || token->isCancelled()) co_return std::nullopt;
    auto self = shared_from_this();
    try {
        auto request = fetch(client_, url_, headers_, offset, length, false);
        co_return co_await std::move(request);
    } catch (const RangeNotSupportedException& error) {
        logger_.log(QStringLiteral("pmtiles range request rejected: ") + error.message());
        throw;
    }
}

QCoro::Task<PmTilesVectorTileProvider::DirectoryPtr> PmTilesVectorTileProvider::leafDirectory(PmTilesEntry entry) {
    // Cache and flights share one key, the leaf's offset within the leaf section. Tiles under the
    // same leaf thus cause one read, whether they come together or later.
    if (auto hit = leafCache_.get(entry.offset)) co_return *hit;
    auto self = shared_from_this();
    // Leaf reads are shared across tiles, so no caller's cancellation withdraws them.
    SingleFlight<std::uint64_t, DirectoryPtr>::Action action = [self, entry](std::shared_ptr<JoinedCancellationToken>) {
        return self->readLeaf(entry);
    };
    auto flight = leafFlights_.run(entry.offset, std::move(action), CancellationToken::none());
    co_return co_await std::move(flight);
}

// The length is checked before the request, so an oversized leaf costs no download. The coroutine
// holds self because the cache and header are used again after the wait.
QCoro::Task<PmTilesVectorTileProvider::DirectoryPtr> PmTilesVectorTileProvider::readLeaf(PmTilesEntry entry) {
    auto self = shared_from_this();
    checkDirectoryLength(entry.length);
    const auto offset = addOffsets(header_.leafDirectoryOffset, entry.offset);
    auto read = fetchRetrying(offset, entry.length, CancellationToken::none());
    const auto bytes = co_await std::move(read);
    if (!bytes) throw PmTilesException(QStringLiteral("leaf directory fetch cancelled"));
    auto directory = decodeDirectory(*bytes, header_.internalCompression);
    // Only a leaf that decoded without error is stored, so after a failure the next load reads it
    // again.
    leafCache_.put(entry.offset, directory);
    co_return directory;
}

// Repeated calls do nothing. The flag is set before the flights are dropped; loads still running
// find it at their next check and answer as cancelled.
void PmTilesVectorTileProvider::dispose() {
    if (disposed_) return;
    disposed_ = true;
    tileFlights_.clear();
    leafFlights_.clear();
}

}  // namespace vt
