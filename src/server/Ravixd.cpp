/*
 * Builds the service in order: the server store, then, when UDP is on, the state store and the
 * session service with its index service, and last the web API. Stop tears them down in the
 * opposite order and resets every pointer, so a second Stop does nothing. Start calls Stop on any
 * failure.
 */
#include "server/Ravixd.h"

#include "server/IndexService.h"
#include "server/RedisStateStore.h"
#include "server/ServerStore.h"
#include "server/SessionService.h"
#include "server/SqliteStateStore.h"
#include "server/WebApiServer.h"

#include <utility>

namespace ravix {

std::shared_ptr<TStateStore> OpenStateStore(const TServerConfig& config) {
    // "redis" with cluster nodes gives the cluster client, "redis" alone one host and port, and
    // any other value SQLite at StorePath.
    if (config.StoreBackend == "redis" && !config.RedisCluster.empty()) {
        return std::make_shared<TRedisStateStore>(config.RedisCluster);
    }
    if (config.StoreBackend == "redis") {
        return std::make_shared<TRedisStateStore>(config.RedisHost, config.RedisPort);
    }
    return std::make_shared<TSqliteStateStore>(config.StorePath);
}

TRavixd::TRavixd(TServerConfig config) : config_(std::move(config)) {}

TRavixd::~TRavixd() {
    Stop();
}

void TRavixd::Start() {
    try {
        store_ = std::make_unique<TServerStore>(config_.StorePath);
        if (config_.Udp) {
            state_ = OpenStateStore(config_);
            // The index service is built inside the callback from the session service it is
            // handed, not here.
            session_ = StartSessionService(config_, state_, [this](TSessionService& service) {
                index_ = std::make_unique<TIndexService>(service);
            });
        }
        web_ = std::make_unique<TWebApiServer>(config_, *store_);
        web_->Start();
    } catch (...) {
        Stop();
        throw;
    }
}

void TRavixd::Stop() {
    if (web_) {
        web_->Stop();
        web_.reset();
    }
    // The session service's UDP client calls into the index service: it stops first.
    if (session_) {
        session_->Stop();
    }
    if (index_) {
        index_->Stop();
    }
    // Released only after both are stopped, since the session service may still call into the
    // index service until then.
    index_.reset();
    session_.reset();
    state_.reset();
    store_.reset();
}

} // namespace ravix
