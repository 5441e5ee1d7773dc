// HTTP(S) download of the package into the staging file. The bytes go to a
// partial file that takes the staging name only when the whole package has
// arrived. A transfer cut by a reset, an early close, a stall or a timeout,
// or answered with a 5xx, 408 or 429, is resumed with a range from the bytes
// already staged (If-Range with the first answer's validator, so that a
// package replaced on the server starts again from byte 0), after an
// exponential, randomised pause that honours Retry-After, within a budget of
// attempts and of time without new bytes. libcurl (and the TLS stack under
// it) is loaded at the first download, so that every other run of the
// program stays small.
#include "fetch/http.h"

// Types and constants only: the functions come from the loaded library.
#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fetch/fetch.h"
#include "fetch/staging.h"
#include "package/identity.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

#if !defined(UPDATE_HTTP_ATTEMPTS) || !defined(UPDATE_HTTP_RETRY_SECONDS) ||    \
    !defined(UPDATE_HTTP_BACKOFF_MS) || !defined(UPDATE_HTTP_BACKOFF_MAX_MS) || \
    !defined(UPDATE_HTTP_MAX_BYTES) || !defined(UPDATE_CA_FILE)
#error "the HTTP download's build settings come from CMakeLists.txt"
#endif

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

constexpr long kLowSpeedLimit = 1;  // bytes per second ...
constexpr long kLowSpeedTime = 30;  // ... for this many seconds ends an attempt
constexpr long kMaxRedirects = 3;
constexpr long long kMinPackageSize = 10240;
constexpr std::uint32_t kStatTooSmall = 2;
constexpr std::uint32_t kStatFailed = 4;
constexpr unsigned kPartialMode = 0600;
// An error answer's page is read (never staged) up to this size.
constexpr long long kErrorPageLimit = 65536;
// Above the board's flash, what a package may carry besides its images.
constexpr long long kCapMargin = 16LL << 20;
constexpr char kCaVariable[] = "CURL_CA_BUNDLE";

constexpr int kAttempts = UPDATE_HTTP_ATTEMPTS;
constexpr unsigned long long kRetryMillis = UPDATE_HTTP_RETRY_SECONDS * 1000ULL;
constexpr unsigned long long kBackoffMillis = UPDATE_HTTP_BACKOFF_MS;
constexpr unsigned long long kBackoffMaxMillis = UPDATE_HTTP_BACKOFF_MAX_MS;
static_assert(kAttempts >= 1 && kBackoffMillis >= 1 && kBackoffMaxMillis >= kBackoffMillis);

// The libcurl entry points this download uses.
struct CurlApi {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// Loads libcurl once; nullptr (after logging why) when it cannot be used.
const CurlApi* Curl() {
    static CurlApi api;
    static int state = 0;  // 0 not tried, 1 loaded, -1 failed
    if (state == 0) {
        state = -1;
        const plat::LibrarySlot slots[] = {
            {"curl_easy_init", reinterpret_cast<void**>(&api.easy_init)},
            {"curl_easy_setopt", reinterpret_cast<void**>(&api.easy_setopt)},
            {"curl_easy_perform", reinterpret_cast<void**>(&api.easy_perform)},
            {"curl_easy_getinfo", reinterpret_cast<void**>(&api.easy_getinfo)},
            {"curl_easy_cleanup", reinterpret_cast<void**>(&api.easy_cleanup)},
            {"curl_slist_append", reinterpret_cast<void**>(&api.slist_append)},
            {"curl_slist_free_all", reinterpret_cast<void**>(&api.slist_free_all)},
        };
        if (!plat::LoadLibrarySymbols(UPDATE_CURL_LIBRARY, slots, sizeof slots / sizeof slots[0])) {
            LOG_PRINT("cannot load %s: %s", UPDATE_CURL_LIBRARY, plat::LibraryError());
            return nullptr;
        }
        state = 1;
    }
    return state == 1 ? &api : nullptr;
}

// libcurl's double counts as a whole number: unknown (-1) and anything
// negative become 0, values beyond 32 bits saturate.
std::uint32_t Whole(double value) {
    if (!(value > 0)) {
        return 0;
    }
    if (value >= 4294967295.0) {
        return 0xFFFFFFFFu;
    }
    return static_cast<std::uint32_t>(value);
}

// The largest package this board can take: its flash plus a margin, unless
// the build sets a cap of its own.
long long gFlashBytes = 0;  // set once at the start of a run, before any thread

long long SizeCap() {
    if (UPDATE_HTTP_MAX_BYTES > 0) {
        return static_cast<long long>(UPDATE_HTTP_MAX_BYTES);
    }
    return gFlashBytes + kCapMargin;
}

// "nvr-update/VERSION (BOARD-TYPE; INNER-VERSION)".
std::string UserAgent() {
    char pub[kVersionSize] = {}, inner[kVersionSize] = {}, board[128] = {};
    std::strcpy(inner, kUnknown);
    std::strcpy(board, kUnknown);
    UPDATE_GetVersion(pub, inner, nullptr, nullptr);
    if (UPDATE_GetBoardType(board) != 0 || board[0] == '\0') {
        std::strcpy(board, kUnknown);
    }
    const char* version = UPDATE_VERSION_TEXT;
    if (version[0] == 'v' || version[0] == 'V') {
        ++version;
    }
    std::string ua = std::string("nvr-update/") + version + " (" + board + "; " + inner + ")";
    for (char& c : ua) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';  // one header line, whatever the files hold
        }
    }
    return ua;
}

bool IsHttps(const char* url) {
    const char scheme[] = "https://";
    for (std::size_t i = 0; i + 1 < sizeof scheme; ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) {
            return false;
        }
    }
    return true;
}

enum class Body { Undecided, Staged, Discarded };

// One download: the partial file and what the answers said about it.
struct Transfer {
    int fd = -1;
    long long staged = 0;   // bytes in the partial file
    long long total = -1;   // the whole package's length, -1 while unknown
    std::string validator;  // of the answer the staged bytes came from
    long long cap = 0;
    long long attemptStart = 0;  // staged bytes when the current answer began

    // The current attempt's final answer (reset by every status line).
    long code = 0;
    long long length = -1;
    long long rangeStart = -1;
    long long rangeTotal = -1;
    std::string etag;
    std::string modified;
    long retryAfter = -1;  // seconds
    Body body = Body::Undecided;
    long long discarded = 0;
    bool restart = false;  // the answer does not continue the staged bytes
    bool tooLarge = false;
    bool writeFailed = false;

    void NewAnswer() {
        code = 0;
        length = rangeStart = rangeTotal = -1;
        etag.clear();
        modified.clear();
        retryAfter = -1;
        body = Body::Undecided;
        discarded = 0;
    }
    // A strong ETag, else Last-Modified: what If-Range can carry.
    std::string AnswerValidator() const {
        if (!etag.empty() && etag.compare(0, 2, "W/") != 0) {
            return etag;
        }
        return modified;
    }
};

bool ParseCount(const std::string& text, long long* out) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    *out = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
void ParseContentRange(Transfer* t, const std::string& v) {
    if (v.compare(0, 6, "bytes ") != 0) {
        return;
    }
    std::size_t dash = v.find('-', 6), slash = v.find('/', 6);
    if (dash == std::string::npos || slash == std::string::npos || dash > slash) {
        return;
    }
    long long first = -1, total = -1;
    if (ParseCount(v.substr(6, dash - 6), &first)) {
        t->rangeStart = first;
    }
    if (ParseCount(v.substr(slash + 1), &total)) {
        t->rangeTotal = total;
    }
}

std::size_t HeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    Transfer* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.compare(0, 5, "HTTP/") == 0) {
        t->NewAnswer();
        std::size_t sp = line.find(' ');
        if (sp != std::string::npos) {
            t->code = std::strtol(line.c_str() + sp + 1, nullptr, 10);
        }
        return n;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return n;
    }
    std::string name = line.substr(0, colon);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::size_t from = line.find_first_not_of(" \t", colon + 1);
    std::string value = from == std::string::npos ? "" : line.substr(from);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.pop_back();
    }
    long long number = 0;
    if (name == "etag") {
        t->etag = value;
    } else if (name == "last-modified") {
        t->modified = value;
    } else if (name == "content-length" && ParseCount(value, &number)) {
        t->length = number;
    } else if (name == "content-range") {
        ParseContentRange(t, value);
    } else if (name == "retry-after" && ParseCount(value, &number)) {
        t->retryAfter = number > 86400 ? 86400 : static_cast<long>(number);
    }
    return n;
}

bool RestartFile(Transfer* t) {
    t->staged = 0;
    t->attemptStart = 0;
    t->total = -1;
    t->validator.clear();
    return plat::Truncate(t->fd, 0) == 0 && plat::Seek(t->fd, 0) == 0;
}

// What the first byte of an answer (or its end, when it has no body) says:
// stage it, or read it and throw it away.
void Decide(Transfer* t) {
    if (t->body != Body::Undecided) {
        return;
    }
    t->body = Body::Discarded;
    const std::string answer = t->AnswerValidator();
    if (t->code == 206) {
        bool continues = t->rangeStart == t->staged &&
                         (t->total < 0 || t->rangeTotal == t->total) &&
                         (t->validator.empty() || answer.empty() || answer == t->validator);
        if (!continues) {
            t->restart = true;
            return;
        }
        t->total = t->rangeTotal;
        t->body = Body::Staged;
    } else if (t->code == 200) {
        if (t->staged > 0) {
            // The range was not honoured, or If-Range found another file:
            // this answer is the whole package from its first byte.
            LOG_PRINT("Http resume answered with the whole file: starting again from byte 0.\n");
            if (!RestartFile(t)) {
                t->writeFailed = true;
                return;
            }
        }
        t->total = t->length;
        t->validator = answer;
        t->body = Body::Staged;
    } else {
        return;
    }
    t->attemptStart = t->staged;
    if (t->total > t->cap) {
        t->tooLarge = true;
        t->body = Body::Discarded;
    }
}

void SetStat(DownloadStatRec* stat, std::uint32_t value) {
    plat::LockGuard g(WatchLock);
    stat->Stat = value;
}

// The classic progress callback is what this download reports through; its
// deprecation in newer libcurl does not change its behaviour.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void SetOptions(const CurlApi& c, CURL* curl, const char* url, Transfer* t,
                const std::string& userAgent) {
    c.easy_setopt(curl, CURLOPT_URL, url);
    c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, UPDATE_HttpWrite);
    c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    c.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
    c.easy_setopt(curl, CURLOPT_WRITEDATA, t);
    c.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    c.easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, UPDATE_HttpProgress);
    c.easy_setopt(curl, CURLOPT_PROGRESSDATA, t);
    c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    c.easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderLine);
    c.easy_setopt(curl, CURLOPT_HEADERDATA, t);
    c.easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
    c.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->cap));
    // http and https only; from https a redirect may lead to https only.
    const bool https = IsHttps(url);
    if (c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
        c.easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }
    if (c.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https") !=
        CURLE_OK) {
        c.easy_setopt(
            curl, CURLOPT_REDIR_PROTOCOLS,
            static_cast<long>(https ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }
    const char* ca = plat::EnvValue(kCaVariable);
    if (ca == nullptr && UPDATE_CA_FILE[0] != '\0') {
        ca = UPDATE_CA_FILE;
    }
    if (ca != nullptr) {
        c.easy_setopt(curl, CURLOPT_CAINFO, ca);
    }
}
#pragma GCC diagnostic pop

// Failures worth another attempt: the connection went away or went quiet.
bool IsTransient(CURLcode result) {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_WEIRD_SERVER_REPLY:
            return true;
        default:
            return false;
    }
}

bool IsTransientStatus(long code) {
    return code == 408 || code == 429 || (code >= 500 && code <= 599);
}

enum class Outcome { Complete, Retry, FailTransfer, FailStatus, TooLarge };

Outcome Judge(CURLcode result, Transfer* t) {
    if (t->tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        return Outcome::TooLarge;
    }
    if (t->writeFailed) {
        return Outcome::FailTransfer;
    }
    if (t->restart) {
        return Outcome::Retry;
    }
    if (result == CURLE_OK && t->body == Body::Staged) {
        if (t->total >= 0 && t->staged < t->total) {
            return Outcome::Retry;
        }
        if (t->total >= 0 && t->staged > t->total) {
            t->restart = true;
            return Outcome::Retry;
        }
        return Outcome::Complete;
    }
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && t->body == Body::Discarded)) {
        if (t->code >= 400 || (t->code >= 300 && t->code < 400) || t->code < 200) {
            return IsTransientStatus(t->code) ? Outcome::Retry : Outcome::FailStatus;
        }
        return Outcome::FailStatus;  // a 2xx other than 200 and 206
    }
    return IsTransient(result) ? Outcome::Retry : Outcome::FailTransfer;
}

// The pause before the next attempt: exponential in the attempts that
// brought nothing, randomised in its upper half, at least what Retry-After
// asked for.
unsigned long long PauseMillis(int fruitless, long retryAfter) {
    unsigned long long d = kBackoffMillis;
    for (int i = 0; i < fruitless && d < kBackoffMaxMillis; ++i) {
        d *= 2;
    }
    d = d > kBackoffMaxMillis ? kBackoffMaxMillis : d;
    unsigned long long pause = d / 2 + plat::RandomBelow(d / 2 + 1);
    if (retryAfter >= 0) {
        unsigned long long asked = static_cast<unsigned long long>(retryAfter) * 1000ULL;
        if (pause < asked) {
            pause = asked + plat::RandomBelow(kBackoffMillis);
        }
    }
    return pause;
}

void SetAttemptOptions(const CurlApi& c, CURL* curl, const Transfer& t, curl_slist** headers) {
    c.easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (*headers != nullptr) {
        c.slist_free_all(*headers);
        *headers = nullptr;
    }
    if (t.staged == 0) {
        c.easy_setopt(curl, CURLOPT_RANGE, static_cast<const char*>(nullptr));
        return;
    }
    const std::string range = std::to_string(t.staged) + "-";
    c.easy_setopt(curl, CURLOPT_RANGE, range.c_str());  // libcurl keeps a copy
    if (!t.validator.empty()) {
        const std::string ifRange = "If-Range: " + t.validator;
        *headers = c.slist_append(nullptr, ifRange.c_str());
        c.easy_setopt(curl, CURLOPT_HTTPHEADER, *headers);
    }
}

void RemovePartial() {
    plat::RemoveFile(plat::Dev(path::kStagedPartial));
}

}  // namespace

void UPDATE_SetFlashBytes(long long bytes) {
    gFlashBytes = bytes > 0 ? bytes : 0;
}

long long UPDATE_HttpSizeCap() {
    return SizeCap();
}

std::size_t UPDATE_HttpWrite(void* data, std::size_t size, std::size_t count, void* stream) {
    Transfer* t = static_cast<Transfer*>(stream);
    const std::size_t n = size * count;
    Decide(t);
    if (t->body == Body::Discarded) {
        // Never staged; a long page or an answer that does not fit ends
        // the attempt.
        t->discarded += static_cast<long long>(n);
        return t->restart || t->tooLarge || t->writeFailed || t->discarded > kErrorPageLimit ? 0
                                                                                             : n;
    }
    if (t->staged + static_cast<long long>(n) > t->cap) {
        t->tooLarge = true;
        return 0;
    }
    long written = plat::WriteAll(t->fd, data, n);
    if (written > 0) {
        t->staged += written;
    }
    if (written != static_cast<long>(n)) {
        t->writeFailed = true;
        return written > 0 ? static_cast<std::size_t>(written) : 0;
    }
    plat::SleepMillis(1);
    return n;
}

int UPDATE_HttpProgress(void* clientData, double dlTotal, double dlNow, double, double) {
    const Transfer* t = static_cast<const Transfer*>(clientData);
    // Over the whole package once its length is known, else the attempt's.
    double total = dlTotal;
    double now = dlNow;
    if (t != nullptr && t->body == Body::Staged && t->total > 0) {
        total = static_cast<double>(t->total);
        now = static_cast<double>(t->attemptStart) + dlNow;
        now = now > total ? total : now;
    }
    const bool keepRate = t != nullptr && t->body != Body::Staged;
    {
        plat::LockGuard g(WatchLock);
        DownloadStat.Stat = 0;
        if (!keepRate) {
            DownloadStat.TotalSize = total;
            DownloadStat.NowSize = now;
            DownloadStat.DownladRate = total > 0 ? Whole(now * 100.0 / total) : 0;
        }
    }
    UPDATE_WriteDownloadStat();
    return 0;
}

int UPDATE_HttpDownload(DownloadStatRec* stat) {
    // Without libcurl nothing is fetched, and nothing of the download is
    // left behind, as after a failed transfer.
    const CurlApi* api = Curl();
    if (api == nullptr) {
        UPDATE_RemoveDownloadFiles();
        return -1;
    }
    Transfer t;
    t.cap = SizeCap();
    t.fd = plat::CreateFreshFile(plat::Dev(path::kStagedPartial), kPartialMode);
    if (t.fd < 0) {
        LOG_PRINT("Fail to open file\n");
        return -1;
    }
    char url[256];
    std::snprintf(url, sizeof url, "%s", stat->Url);
    CURL* curl = api->easy_init();
    if (curl == nullptr) {
        plat::Close(t.fd);
        RemovePartial();
        LOG_PRINT_NOEOL("NULL pointer");
        return -1;
    }
    const CurlApi& c = *api;
    const std::string userAgent = UserAgent();
    SetOptions(c, curl, url, &t, userAgent);
    curl_slist* headers = nullptr;

    CURLcode result = CURLE_OK;
    Outcome outcome = Outcome::FailTransfer;
    int fruitless = 0;
    unsigned long long lastNews = plat::MonotonicMillis();
    for (int attempt = 1;; ++attempt) {
        SetAttemptOptions(c, curl, t, &headers);
        t.NewAnswer();
        t.restart = false;
        const long long before = t.staged;
        result = c.easy_perform(curl);
        if (result == CURLE_OK) {
            Decide(&t);  // an answer without a body
        }
        long code = 0;
        c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (result != CURLE_OK || code != 200) {
            LOG_PRINT("Http breakpoint transmission fails. err is %d/%d\n",
                      static_cast<int>(result), static_cast<int>(code));
        }
        outcome = Judge(result, &t);
        if (outcome != Outcome::Retry) {
            break;
        }
        if (t.restart) {
            LOG_PRINT("Http answer does not continue the staged %lld bytes: starting again.\n",
                      t.staged);
            if (!RestartFile(&t)) {
                outcome = Outcome::FailTransfer;
                break;
            }
        }
        const unsigned long long now = plat::MonotonicMillis();
        if (t.staged > before) {
            fruitless = 0;
            lastNews = now;
        } else {
            ++fruitless;
        }
        const unsigned long long pause = PauseMillis(fruitless, t.retryAfter);
        const unsigned long long spent = now - lastNews;
        if (attempt >= kAttempts || spent + pause > kRetryMillis) {
            LOG_PRINT("Http download given up after %d attempts.\n", attempt);
            break;
        }
        LOG_PRINT("Http download retried in %llu ms (attempt %d of %d).\n", pause, attempt + 1,
                  kAttempts);
        plat::SleepMillis(static_cast<unsigned>(pause));
    }
    c.easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (headers != nullptr) {
        c.slist_free_all(headers);
    }
    c.easy_cleanup(curl);
    const bool closed = plat::Close(t.fd) == 0;

    if (outcome == Outcome::Complete && t.total >= kMinPackageSize && t.staged == t.total &&
        closed) {
        StagedSource source;
        source.Transport = "http";
        source.Source = stat->Url;
        source.Size = t.staged;
        source.Validator = t.validator;
        if (UPDATE_CommitStaged(source) == 0) {
            SetStat(stat, 0);
            return 0;
        }
        outcome = Outcome::FailTransfer;
        result = CURLE_WRITE_ERROR;
    }
    RemovePartial();
    if (outcome == Outcome::Complete || outcome == Outcome::FailStatus) {
        if (outcome == Outcome::FailStatus) {
            LOG_PRINT("Http server answered %ld: not retried.\n", t.code);
        }
        SetStat(stat, kStatTooSmall);
        UPDATE_WriteDownloadStat();
        LOG_PRINT_NOEOL("File too small, maybe no file on website.");
        return static_cast<int>(kStatTooSmall);
    }
    if (outcome == Outcome::TooLarge) {
        LOG_PRINT("Http download refused: the package is larger than %lld bytes.\n", t.cap);
        result = CURLE_FILESIZE_EXCEEDED;
    } else if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && !t.writeFailed)) {
        result = CURLE_HTTP_RETURNED_ERROR;  // the server's error answers
    }
    SetStat(stat, kStatFailed);
    UPDATE_WriteDownloadStat();
    UPDATE_RemoveDownloadFiles();
    LOG_PRINT_NOEOL("Fail to call curl_easy_perform, err:%d", static_cast<int>(result));
    return static_cast<int>(kStatFailed);
}

int UPDATE_DownloadBin(const char* url) {
    const char* staged = plat::Dev(path::kStagedPackage);
    if (UPDATE_StagedFrom("http", url)) {
        // Left by an earlier run (a check-only run) for this very URL.
        return 0;
    }
    UPDATE_ClearStaging();
    int r = UPDATE_InitDownloadStat(&DownloadStat);
    if (r != 0) {
        LOG_PRINT_NOEOL("failed to init download stat");
        return r;
    }
    if (std::strlen(staged) >= sizeof DownloadStat.LocalFile ||
        std::strlen(url) >= sizeof DownloadStat.Url) {
        // A cut name would point somewhere else.
        LOG_PRINT("Fail to open file\n");
        return -1;
    }
    {
        plat::LockGuard g(WatchLock);
        std::snprintf(DownloadStat.Url, sizeof DownloadStat.Url, "%s", url);
        std::snprintf(DownloadStat.LocalFile, sizeof DownloadStat.LocalFile, "%s", staged);
    }
    return UPDATE_HttpDownload(&DownloadStat);
}
