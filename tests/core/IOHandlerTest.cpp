/*
 * Tests the storage back-ends behind TIOBase. A parameterized suite runs one contract on every
 * back-end listed in kBackends. The contract is: zero initial contents, little-endian integers at
 * any offset, strings stored as a 16-bit count plus raw bytes, fill and compare, and a bounds
 * error that names offset, length and size. Further tests cover each back-end's own behaviour: a
 * handle over caller memory, a resizable memory store, a mapped file, and a stream file with its
 * creation rules, growth and concurrent string access. File tests use a temporary folder and check
 * the bytes on disk after the store has gone out of scope.
 */
#include "core/IOStream.h"
#include "core/MemoryFile.h"
#include "core/uIOHandler.h"
#include "support/TempDir.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <stdlib.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

using TTempFolder = test::TTempDir;

// Reads the whole file in binary mode, so NUL bytes are kept.
std::string FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates first, so the file holds exactly the given bytes.
void PutFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Each value is narrowed to one byte, keeping only its low 8 bits.
std::vector<std::byte> Bytes(std::initializer_list<unsigned> values) {
    std::vector<std::byte> out;
    for (const unsigned v : values) {
        out.push_back(static_cast<std::byte>(v));
    }
    return out;
}

// Reads count bytes at offset through the store's bounds-checked Read.
std::vector<std::byte> ReadBytes(TIOBase& store, std::uint64_t offset, std::size_t count) {
    std::vector<std::byte> out(count);
    store.Read(offset, out);
    return out;
}

// ---------------------------------------------------------------------------
// The contract every back-end keeps.

class TBackendTest;

struct TBackend {
    const char* Name;
    bool Memory; // refuses writes beyond its size instead of growing
    // The factory receives the fixture so that a back-end can keep its folder or its caller-owned
    // memory there for the whole test.
    std::shared_ptr<TIOBase> (*Make)(TBackendTest& test, std::uint64_t size);
};

class TBackendTest : public testing::TestWithParam<TBackend> {
public:
    // Creates a fresh store of the given size from the current parameter's factory.
    std::shared_ptr<TIOBase> MakeStore(std::uint64_t size) { return GetParam().Make(*this, size); }

    // Holds the files of the file back-ends and is removed with the fixture.
    TTempFolder folder_;
    // Owns the bytes a TMemoryHandle views. As a fixture member it outlives the store created in
    // the test body.
    std::vector<std::byte> callerMemory_;
};

const std::array kBackends{
    TBackend{"MemoryHandle", true,
             [](TBackendTest& t, std::uint64_t size) -> std::shared_ptr<TIOBase> {
                 // Zero-filled so a new handle reads zero like the other back-ends.
                 t.callerMemory_.assign(size, std::byte{0});
                 return std::make_shared<TMemoryHandle>(std::span(t.callerMemory_));
             }},
    TBackend{"MemoryStore", true,
             [](TBackendTest&, std::uint64_t size) -> std::shared_ptr<TIOBase> {
                 return std::make_shared<TMemoryStore>(size);
             }},
    TBackend{"MemoryFile", true,
             [](TBackendTest& t, std::uint64_t size) -> std::shared_ptr<TIOBase> {
                 return std::make_shared<TMemoryFile>(t.folder_ / "mapped.dat", size);
             }},
    TBackend{"StreamFile", false,
             [](TBackendTest& t, std::uint64_t size) -> std::shared_ptr<TIOBase> {
                 // true asks for a new file. The size is passed as signed because the stream file
                 // also accepts a negative size.
                 return std::make_shared<TIOStreamFile>(t.folder_ / "stream.dat", true,
                                                        static_cast<std::int64_t>(size));
             }},
};

// Names each instance after its back-end so failures say which store broke.
INSTANTIATE_TEST_SUITE_P(AllBackends, TBackendTest, testing::ValuesIn(kBackends),
                         [](const testing::TestParamInfo<TBackend>& p) { return p.param.Name; });

TEST_P(TBackendTest, NewStoreHasItsSizeAndReadsZero) {
    const auto store = MakeStore(64);
    EXPECT_EQ(store->GetSize(), 64U);
    EXPECT_EQ(ReadBytes(*store, 0, 64), std::vector<std::byte>(64));
}

TEST_P(TBackendTest, IntegersAreLittleEndianAtAnyOffset) {
    const auto store = MakeStore(32);
    // Offsets 3 and 9 are deliberately unaligned. No back-end may require alignment.
    store->WriteCardinal(3, 0x11223344);
    store->WriteWord(9, 0xA1B2);
    store->WriteInteger(12, -2);
    store->WriteByte(16, 0x7F);
    store->WriteBool(17, true);
    store->WriteBool(18, false);
    store->WriteByte(19, 0x40);

    EXPECT_EQ(ReadBytes(*store, 3, 4), Bytes({0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(ReadBytes(*store, 9, 2), Bytes({0xB2, 0xA1}));
    // -2 in two's complement is FFFFFFFE, stored low byte first as FE FF FF FF.
    EXPECT_EQ(ReadBytes(*store, 12, 4), Bytes({0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(store->ReadCardinal(3), 0x11223344U);
    EXPECT_EQ(store->ReadWord(9), 0xA1B2);
    EXPECT_EQ(store->ReadInteger(12), -2);
    // The same four bytes read as unsigned give 0xFFFFFFFE.
    EXPECT_EQ(store->ReadCardinal(12), 0xFFFFFFFEU);
    EXPECT_EQ(store->ReadByte(16), 0x7F);
    EXPECT_TRUE(store->ReadBool(17));
    EXPECT_FALSE(store->ReadBool(18));
    EXPECT_TRUE(store->ReadBool(19)) << "any non-zero byte is true";
    EXPECT_EQ(store->ReadByte(2), 0) << "neighbours untouched";
    EXPECT_EQ(store->ReadByte(7), 0);
}

TEST_P(TBackendTest, StringsAreACountAndRawBytes) {
    struct TCase {
        const char* Name;
        std::string Text;
    };
    const std::array cases{
        TCase{"empty", ""},
        TCase{"ascii", "abc"},
        TCase{"nul and 0xFF inside", std::string("a\0b\xFF", 4)},
        TCase{"code page 936 bytes kept as they are", "\xC4\xE3\xBA\xC3"},
    };
    const auto store = MakeStore(64);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Refilling with 0xEE before each case makes any byte written past the string visible.
        store->Fill(0, 64, 0xEE);
        store->WriteString(5, c.Text);
        EXPECT_EQ(store->ReadWord(5), c.Text.size());
        EXPECT_EQ(store->ReadString(5), c.Text);
        // For "abc" at offset 5, the count fills bytes 5 and 6 and the text fills bytes 7 to 9, so
        // byte 10 must still be 0xEE.
        EXPECT_EQ(store->ReadByte(7 + c.Text.size()), 0xEE) << "nothing written past the bytes";
    }
}

TEST_P(TBackendTest, LongStringIsCutToWhatTheCountHolds) {
    const auto store = MakeStore(70000);
    // 66000 characters do not fit a 16-bit count, so only 65535 are stored. Byte 65537 must still
    // be zero.
    store->WriteString(0, std::string(66000, 'x'));
    EXPECT_EQ(store->ReadWord(0), 65535);
    EXPECT_EQ(store->ReadString(0), std::string(65535, 'x'));
    EXPECT_EQ(store->ReadByte(2 + 65535), 0);
}

TEST_P(TBackendTest, FillAndCompare) {
    const auto store = MakeStore(16);
    store->Fill(3, 5, 0xAB);
    const std::vector<std::byte> pattern(5, std::byte{0xAB});
    EXPECT_TRUE(store->Compare(3, pattern));
    EXPECT_TRUE(store->CompareData(3, pattern));
    // At offset 2 the first byte read is the untouched 0. At offset 4 the last byte read is byte
    // 8, which is also 0.
    EXPECT_FALSE(store->Compare(2, pattern));
    EXPECT_FALSE(store->Compare(4, pattern));
    EXPECT_TRUE(store->Compare(0, {})) << "nothing to compare matches";
    EXPECT_EQ(store->ReadByte(2), 0);
    EXPECT_EQ(store->ReadByte(8), 0);

    auto differsAtEnd = pattern;
    differsAtEnd.back() = std::byte{0xAC};
    // A difference in the last byte alone must be caught.
    EXPECT_FALSE(store->Compare(3, differsAtEnd));
}

TEST_P(TBackendTest, StructureNamesAreThePrimitives) {
    const auto store = MakeStore(16);
    const auto data = Bytes({1, 2, 3, 4, 5});
    // The Data names must act exactly like Write, Read and Compare.
    store->WriteData(6, data);
    EXPECT_EQ(ReadBytes(*store, 6, 5), data);
    std::vector<std::byte> back(5);
    store->ReadData(6, back);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(store->CompareData(6, data));
}

TEST_P(TBackendTest, ReadingPastTheEndIsRefusedWithOffsetLengthAndSize) {
    const auto store = MakeStore(10);
    std::array<std::byte, 4> dest{};
    try {
        // Bytes 8 to 11 would be read from a 10-byte store, so the read is refused.
        store->Read(8, dest);
        FAIL() << "read past the end accepted";
    } catch (const EIOBaseHandle& e) {
        EXPECT_STREQ(e.what(), "操作内存越界:OffSet 8 ; Len 4 ; Size 10");
    }
    // A 4-byte read at 7 needs bytes up to 10, one past the end.
    EXPECT_THROW((void)store->ReadCardinal(7), EIOBaseHandle);
    EXPECT_THROW((void)store->Compare(7, dest), EIOBaseHandle);
    // offset + count wraps round to 2 here; the check must not be fooled by it.
    EXPECT_THROW(store->Read(std::numeric_limits<std::uint64_t>::max() - 1, dest), EIOBaseHandle);
    // 6 + 4 = 10 exactly, so the range ends at the size and is accepted.
    store->Read(6, dest); // the last four bytes are fine
}

TEST_P(TBackendTest, LastByteAndEmptyRangeAtTheEndAreInside) {
    const auto store = MakeStore(10);
    store->WriteByte(9, 0x42);
    EXPECT_EQ(store->ReadByte(9), 0x42);
    // An offset equal to the size with no bytes is allowed and must not change the size.
    store->Read(10, {});
    EXPECT_EQ(store->GetSize(), 10U);
}

// ---------------------------------------------------------------------------
// Memory back-ends refuse every access outside their bytes.

TEST(MemoryHandleTest, EveryAccessOutsideTheMemoryIsRefused) {
    constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
    struct TCase {
        const char* Name;
        std::function<void(TIOBase&)> Access;
        const char* Message;
    };
    const std::array<std::byte, 4> four{};
    const std::vector<TCase> cases{
        {"read",
         [&](TIOBase& s) {
             std::array<std::byte, 4> d{};
             s.Read(8, d);
         },
         "操作内存越界:OffSet 8 ; Len 4 ; Size 10"},
        {"write", [&](TIOBase& s) { s.Write(8, four); }, "操作内存越界:OffSet 8 ; Len 4 ; Size 10"},
        {"compare", [&](TIOBase& s) { (void)s.Compare(8, four); }, "操作内存越界:OffSet 8 ; Len 4 ; Size 10"},
        {"fill", [&](TIOBase& s) { s.Fill(8, 4, 0); }, "操作内存越界:OffSet 8 ; Len 4 ; Size 10"},
        {"offset past the end", [&](TIOBase& s) { s.Read(11, {}); },
         "操作内存越界:OffSet 11 ; Len 0 ; Size 10"},
        {"count alone too big", [&](TIOBase& s) { s.Fill(0, 11, 0); },
         "操作内存越界:OffSet 0 ; Len 11 ; Size 10"},
        {"wrapping write", [&](TIOBase& s) { s.Write(kHuge - 1, four); },
         "操作内存越界:OffSet 18446744073709551614 ; Len 4 ; Size 10"},
        {"wrapping fill", [&](TIOBase& s) { s.Fill(5, kHuge - 2, 0); },
         "操作内存越界:OffSet 5 ; Len 18446744073709551613 ; Size 10"},
        {"string count beyond the end", [&](TIOBase& s) { s.WriteString(7, "abc"); },
         "操作内存越界:OffSet 9 ; Len 3 ; Size 10"},
    };
    // The memory is refilled with 0x11 before each case so a partial write would show.
    std::vector<std::byte> memory(10);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::fill(memory.begin(), memory.end(), std::byte{0x11});
        // A new handle for each case over the same 10 bytes.
        TMemoryHandle store{std::span(memory)};
        try {
            c.Access(store);
            ADD_FAILURE() << "access accepted";
        } catch (const EIOBaseHandle& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
        // For the string case the two count bytes at 7 and 8 fit, and only the text at 9 is
        // refused, so the count may already be in memory.
        if (std::string(c.Name) != "string count beyond the end") {
            EXPECT_EQ(memory, std::vector<std::byte>(10, std::byte{0x11})) << "nothing written";
        }
    }
}

TEST(MemoryHandleTest, WritesLandInTheCallersMemory) {
    std::vector<std::byte> memory(8);
    TMemoryHandle store{std::span(memory)};
    store.WriteCardinal(2, 0xDEADBEEF);
    // 0xDEADBEEF is stored low byte first at offsets 2 to 5 of the caller's vector.
    EXPECT_EQ(memory, Bytes({0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 0, 0}));
}

TEST(MemoryHandleTest, SizeMayShrinkAndGrowBackButNotBeyondTheMemory) {
    std::vector<std::byte> memory(8);
    TMemoryHandle store{std::span(memory)};
    // Shrinking only hides bytes. Growing back to 8 shows the same memory again.
    store.SetSize(4);
    EXPECT_EQ(store.GetSize(), 4U);
    EXPECT_THROW((void)store.ReadByte(4), EIOBaseHandle);
    store.SetSize(8);
    EXPECT_EQ(store.ReadByte(7), 0);
    // The handle cannot grow past the memory it was given, and a failed resize leaves the size at
    // 8.
    EXPECT_THROW(store.SetSize(9), EIOBaseHandle);
    EXPECT_EQ(store.GetSize(), 8U);
}

TEST(MemoryStoreTest, ResizingKeepsTheCommonPrefix) {
    TMemoryStore store(6);
    store.Write(0, Bytes({1, 2, 3, 4, 5, 6}));

    // Growing keeps the old bytes and zero-fills the new ones.
    store.SetSize(10);
    EXPECT_EQ(store.GetSize(), 10U);
    EXPECT_EQ(ReadBytes(store, 0, 10), Bytes({1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));

    store.SetSize(3);
    EXPECT_EQ(ReadBytes(store, 0, 3), Bytes({1, 2, 3}));
    EXPECT_THROW((void)store.ReadByte(3), EIOBaseHandle);

    store.SetSize(0);
    EXPECT_EQ(store.GetSize(), 0U);
    // After shrinking to 0, growth yields only zeros, because no old bytes survive.
    store.SetSize(2);
    EXPECT_EQ(ReadBytes(store, 0, 2), Bytes({0, 0}));
}

// ---------------------------------------------------------------------------
// Mapped files.

TEST(MemoryFileTest, NonZeroSizeCreatesTheFileAnew) {
    TTempFolder folder;
    const auto path = folder / "a.dat";
    // Old 100-byte contents must not survive opening with a non-zero size.
    PutFile(path, std::string(100, 'o'));
    {
        TMemoryFile store(path, 50);
        EXPECT_EQ(store.GetSize(), 50U);
        EXPECT_EQ(ReadBytes(store, 0, 50), std::vector<std::byte>(50)) << "old contents gone";
        // Little-endian 0x64636261 writes "abcd" into the last four bytes.
        store.WriteCardinal(46, 0x64636261);
    }
    // After the store is destroyed the file is exactly 50 bytes: zeros and then "abcd".
    EXPECT_EQ(FileBytes(path), std::string(46, '\0') + "abcd");
}

TEST(MemoryFileTest, ZeroSizeOpensTheFileAtItsSizeAndWritesReachIt) {
    TTempFolder folder;
    const auto path = folder / "b.dat";
    PutFile(path, "hello world");
    {
        // Size 0 maps the existing file at its current length of 11.
        TMemoryFile store(path, 0);
        EXPECT_EQ(store.GetSize(), 11U);
        EXPECT_EQ(store.ReadByte(0), 'h');
        store.Write(0, std::as_bytes(std::span(std::string_view("J"))));
        EXPECT_THROW((void)store.ReadByte(11), EIOBaseHandle);
    }
    // The one-byte write reaches the disk file.
    EXPECT_EQ(FileBytes(path), "Jello world");
}

TEST(MemoryFileTest, EmptyFileCannotBeMapped) {
    TTempFolder folder;
    const auto path = folder / "missing.dat";
    try {
        // The file is missing and size 0 is asked for, so the file is created empty and mapping
        // zero bytes fails.
        TMemoryFile store(path, 0);
        FAIL() << "an empty file was mapped";
    } catch (const EIOBaseHandle& e) {
        EXPECT_STREQ(e.what(), "CreateFileMapping Error!! hFileMap=0");
    }
    EXPECT_TRUE(fs::exists(path)) << "size 0 creates a missing file";
}

TEST(MemoryFileTest, FileThatCannotBeOpenedRaisesTheSystemError) {
    TTempFolder folder;
    // Both size rules must report the open failure as a system error carrying the error code and
    // the file name.
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{16}}) {
        SCOPED_TRACE(size);
        try {
            TMemoryFile store(folder / "no-such-folder" / "c.dat", size);
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
            EXPECT_NE(std::string(e.what()).find("c.dat"), std::string::npos);
        }
    }
}

TEST(MemoryFileTest, ResizingRemapsAndKeepsTheContents) {
    TTempFolder folder;
    const auto path = folder / "d.dat";
    TMemoryFile store(path, 8);
    store.WriteCardinal(4, 0x01020304);
    // Three 4096-byte pages. The file on disk must follow every resize.
    store.SetSize(4096 * 3);
    EXPECT_EQ(store.GetSize(), 4096U * 3);
    EXPECT_EQ(store.ReadCardinal(4), 0x01020304U);
    store.WriteByte(4096 * 3 - 1, 9);
    EXPECT_EQ(fs::file_size(path), 4096U * 3);
    store.SetSize(6);
    EXPECT_EQ(fs::file_size(path), 6U);
    EXPECT_THROW((void)store.ReadByte(6), EIOBaseHandle);
    // Bytes 4 and 5 still hold 04 03, the low half of the cardinal written earlier, so the word is
    // 0x0304.
    EXPECT_EQ(store.ReadWord(4), 0x0304);
}

// ---------------------------------------------------------------------------
// Stream files.

TEST(IOStreamFileTest, CreateFlagExistenceAndSize) {
    struct TCase {
        const char* Name;
        bool Exists;
        bool Create;
        std::int64_t Size;
        std::string Expected;
    };
    // With create set, the file is emptied first. Without it, size 0 or -1 keeps the contents, and
    // a positive size extends with zeros or truncates. A missing file is created even without the
    // flag.
    const std::array cases{
        TCase{"create empties an existing file", true, true, 0, ""},
        TCase{"create then sizes", true, true, 8, std::string(8, '\0')},
        TCase{"open keeps the contents", true, false, 0, "hello"},
        TCase{"open then extends", true, false, 8, std::string("hello\0\0\0", 8)},
        TCase{"open then truncates", true, false, 3, "hel"},
        TCase{"negative size leaves it", true, false, -1, "hello"},
        TCase{"missing file is created", false, false, 0, ""},
        TCase{"missing file is created and sized", false, false, 4, std::string(4, '\0')},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolder folder;
        const auto path = folder / "s.dat";
        if (c.Exists) {
            PutFile(path, "hello");
        }
        {
            TIOStreamFile store(path, c.Create, c.Size);
            EXPECT_EQ(store.GetSize(), c.Expected.size());
        }
        EXPECT_EQ(FileBytes(path), c.Expected);
    }
}

TEST(IOStreamFileTest, FileThatCannotBeOpenedRaisesTheSystemError) {
    TTempFolder folder;
    // A missing folder fails with and without the create flag.
    EXPECT_THROW(TIOStreamFile(folder / "none" / "s.dat", false, 0), std::system_error);
    EXPECT_THROW(TIOStreamFile(folder / "none" / "s.dat", true, 16), std::system_error);
}

TEST(IOStreamFileTest, WritingPastTheEndExtendsTheFile) {
    TTempFolder folder;
    TIOStreamFile store(folder / "s.dat", true, 0);
    // A write at 6 in an empty file extends it to 10 bytes and zero-fills the gap.
    store.WriteCardinal(6, 0x04030201);
    EXPECT_EQ(store.GetSize(), 10U);
    EXPECT_EQ(ReadBytes(store, 0, 10), Bytes({0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
}

TEST(IOStreamFileTest, FillSpanningSeveralRuns) {
    TTempFolder folder;
    TIOStreamFile store(folder / "s.dat", true, 0);
    // Just over 2 MiB, starting at an offset of 5.
    constexpr std::uint64_t kCount = 2 * 1024 * 1024 + 3;
    store.Fill(5, kCount, 0x5A);
    EXPECT_EQ(store.GetSize(), 5 + kCount);
    EXPECT_EQ(ReadBytes(store, 0, 6), Bytes({0, 0, 0, 0, 0, 0x5A}));
    EXPECT_TRUE(store.Compare(5, std::vector<std::byte>(kCount, std::byte{0x5A})));
    // The range starting at 4 includes byte 4, which is still zero, so the compare must fail.
    EXPECT_FALSE(store.Compare(4, std::vector<std::byte>(kCount, std::byte{0x5A})));
}

TEST(IOStreamFileTest, StringsWrittenByManyThreadsAreNeverTorn) {
    TTempFolder folder;
    TIOStreamFile store(folder / "s.dat", true, 0);
    const std::string shortText(3, 'a');
    const std::string longText(5000, 'b');
    // A complete string is present before any thread starts, so the reader never sees an empty
    // store.
    store.WriteString(0, shortText);
    std::atomic<bool> torn{false};
    // Each writer rewrites the count and the bytes at offset 0. A reader that saw one writer's
    // count with the other's bytes would get neither string.
    const auto writer = [&](const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            store.WriteString(0, text);
        }
    };
    const auto reader = [&] {
        for (int i = 0; i < 500; ++i) {
            const std::string s = store.ReadString(0);
            if (s != shortText && s != longText) {
                // The flag is atomic because it is set on the reader thread and read on the main
                // thread after the joins.
                torn = true;
            }
        }
    };
    std::thread a(writer, std::cref(shortText));
    std::thread b(writer, std::cref(longText));
    std::thread c(reader);
    a.join();
    b.join();
    c.join();
    EXPECT_FALSE(torn);
}

} // namespace
} // namespace ravix
