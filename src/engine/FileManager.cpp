#include "engine/FileManager.h"

namespace ravix {
TFileManager::TFileManager(TFileManagerOwner& owner, TWriteCacheMsg* cacheOwner)
    : owner_(owner), cacheOwner_(cacheOwner) {}
TFileManager::~TFileManager() = default;
void TFileManager::Shutdown() {}
void TFileManager::Abort() {}
void TFileManager::SetCheckSegmentHashes(bool) {}
bool TFileManager::CreateTempFile() {
    return false;
}
bool TFileManager::BuildBlockMap() {
    return false;
}
void TFileManager::CloseFile() {}
bool TFileManager::IsFileOpen() const {
    return false;
}
bool TFileManager::LoadResume(std::int64_t&, std::int64_t&) {
    return false;
}
bool TFileManager::SaveResume() {
    return false;
}
void TFileManager::DeleteResumeFiles(const std::string&) {}
bool TFileManager::WriteData(std::span<const std::byte>, std::int64_t) {
    return false;
}
std::int64_t TFileManager::ReadPiece(std::span<std::byte>, std::int64_t) {
    return 0;
}
std::uint8_t TFileManager::PieceState(std::int64_t) {
    return 255;
}
bool TFileManager::MarkPiece(std::int64_t, std::uint8_t) {
    return false;
}
void TFileManager::SegmentFinished(std::int32_t) {}
bool TFileManager::AllFinished() {
    return false;
}
std::int32_t TFileManager::PickServerSegment(std::int32_t, bool, int) {
    return -1;
}
std::int32_t TFileManager::PickPeerSegment(int, bool) {
    return -1;
}
bool TFileManager::IsSegmentVerified(std::int32_t) {
    return false;
}
void TFileManager::ResetSegment(std::int32_t) {}
bool TFileManager::HashSegment(std::int32_t, bool) {
    return false;
}
TVerifyResult TFileManager::VerifyFile() {
    return TVerifyResult::NotChecked;
}
void TFileManager::SetExpectedHashes(std::int32_t, std::int32_t, std::int32_t, TCmdStream&) {}
void TFileManager::ProcessWriteFailures() {}
void TFileManager::WaitForHashes() {}
std::int64_t TFileManager::FinishedPieces() const {
    return 0;
}
std::vector<std::uint8_t> TFileManager::PieceBitmap() const {
    return {};
}
std::vector<std::uint8_t> TFileManager::SegmentBitmap() const {
    return {};
}
bool TFileManager::PieceOnDisk(std::int64_t) const {
    return false;
}
TSHA1Digest TFileManager::FullHash() const {
    return fullHash_;
}
} // namespace ravix
