#include "server/Ravixd.h"

#include "server/ServerStore.h"
#include "server/SessionService.h"
#include "server/WebApiServer.h"

#include <utility>

namespace ravix {

TRavixd::TRavixd(TServerConfig config) : config_(std::move(config)) {}

TRavixd::~TRavixd() {
    Stop();
}

void TRavixd::Start() {
    try {
        store_ = std::make_unique<TServerStore>(config_.StorePath);
        session_ = StartSessionService(config_);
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
    session_.reset();
    store_.reset();
}

} // namespace ravix
