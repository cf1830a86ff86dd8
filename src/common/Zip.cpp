/*
 * Reads ZIP archives from a file descriptor or from memory, and builds new ones in memory. Opening
 * finds the end record, then turns the central directory into a list of entries and a name index;
 * a local header is looked at only when its entry is asked for. A read holds the declared size
 * against the limits, unpacks by method, verifies length and CRC-32, and adds to a running total
 * that later reads are measured against. Writing grows the body and the central directory side by
 * side; finishing joins them and appends the end record.
 */
#include "common/Zip.h"

#include "common/Files.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

namespace Quill {

namespace {

// Signatures are compared as little-endian numbers, so 0x04034b50 stands in the file as the bytes
// 50 4B 03 04.
constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
// The three sizes cover only the fixed part of each record; names, extra fields and comments
// follow it and have their lengths in it.
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t END_RECORD_SIZE = 22;
// Serves both as the largest piece of compressed data fetched at once and as the size of the
// output buffer on the stack.
constexpr std::size_t CHUNK = 64 * 1024;

// Little-endian, whatever the host's byte order. The casts to unsigned char keep bytes from 0x80
// up from being sign-extended into the high half. There is no bounds check: the caller must know
// that at + 1 lies inside `bytes`.
std::uint16_t get16(std::string_view bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(
        static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t get32(std::string_view bytes, std::size_t at)
{
    // The upper half is widened to unsigned before the shift; as a promoted int, a value from
    // 0x8000 up would be shifted into the sign bit.
    return static_cast<std::uint32_t>(get16(bytes, at)) | static_cast<std::uint32_t>(get16(bytes, at + 2)) << 16;
}

// Keeps only the low 16 bits and drops the rest silently, so callers check ranges beforehand.
void put16(std::string& out, std::uint32_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// Continues a running CRC-32, with 0 as the start value. zlib takes the length as a uInt, hence
// steps of at most 1 GiB: 2.5 GiB of input takes three rounds, each fed the result of the one
// before.
std::uint32_t crc_of(std::uint32_t crc, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto part = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
        crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<Bytef const*>(bytes.data()), part));
        bytes.remove_prefix(part);
    }
    return crc;
}

} // namespace

// Where the archive's bytes live: a file read with pread, or memory.
struct ZipReader::Source {
    // A negative descriptor marks a source held in `memory`; `read_at` and the destructor both
    // decide by it.
    int fd { -1 };
    std::string memory;
    std::uint64_t size { 0 };

    ~Source()
    {
        if (fd >= 0)
            ::close(fd);
    }

    Result<std::string> read_at(std::uint64_t offset, std::size_t length) const
    {
        // Written as a subtraction because offset + length could wrap around. With size 100,
        // offset 90 and length 20, the first test passes and 20 > 10 refuses.
        if (offset > size || length > size - offset)
            return fail("数据超出文件末尾");
        if (fd < 0)
            return memory.substr(offset, length);
        std::string bytes(length, '\0');
        std::size_t done = 0;
        // pread may deliver less than asked, so the loop goes on until the whole range is there; a
        // read interrupted by a signal is simply repeated.
        while (done < length) {
            ssize_t got = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return fail(fmt::format("读文件失败：{}", errno_text(errno)));
            }
            // The range was inside the size recorded at opening, so an end of file here means that
            // the file has become shorter since.
            if (got == 0)
                return fail("数据超出文件末尾");
            done += static_cast<std::size_t>(got);
        }
        return bytes;
    }
};

ZipReader::ZipReader(std::unique_ptr<Source> source, ZipLimits limits)
    : m_source(std::move(source))
    , m_limits(limits)
{
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete type
// of Source.
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::from_fd(int fd, ZipLimits limits)
{
    auto source = std::make_unique<Source>();
    // Handed over before the first check, so that each failing return below closes the descriptor
    // through Source's destructor.
    source->fd = fd;
    struct stat status { };
    if (::fstat(fd, &status) != 0)
        return fail(fmt::format("读文件失败：{}", errno_text(errno)));
    // The size from fstat bounds all later reads, and pread needs a seekable file; a pipe or a
    // directory offers neither.
    if (!S_ISREG(status.st_mode))
        return fail("不是普通文件");
    source->size = static_cast<std::uint64_t>(status.st_size);
    ZipReader reader(std::move(source), limits);
    TRY(reader.load_central_directory());
    return reader;
}

Result<ZipReader> ZipReader::from_bytes(std::string bytes, ZipLimits limits)
{
    auto source = std::make_unique<Source>();
    // The size has to be taken before the string is moved from on the next line.
    source->size = bytes.size();
    source->memory = std::move(bytes);
    ZipReader reader(std::move(source), limits);
    TRY(reader.load_central_directory());
    return reader;
}

// Fills `m_entries` and `m_index` from the central directory alone. An error here makes opening
// fail as a whole, so no caller gets a half-filled reader.
Result<void> ZipReader::load_central_directory()
{
    // The end record sits in the last 22 bytes plus at most a 65,535-byte comment.
    std::uint64_t const size = m_source->size;
    if (size < END_RECORD_SIZE)
        return fail("不是 ZIP 文件（太短）");
    std::uint64_t const tail_length = std::min<std::uint64_t>(size, END_RECORD_SIZE + 0xFFFF);
    auto tail = TRY(m_source->read_at(size - tail_length, static_cast<std::size_t>(tail_length)));
    std::optional<std::size_t> end_at;
    // Searches backwards, so the signature nearest the end of the file wins. The first position
    // tried is the last one with room for a full record: for a file of exactly 22 bytes, `at`
    // starts at 1 and is lowered to 0 before the first comparison.
    for (std::size_t at = tail.size() - END_RECORD_SIZE + 1; at-- > 0;) {
        if (get32(tail, at) == END_SIGNATURE) {
            end_at = at;
            break;
        }
    }
    if (!end_at)
        return fail("不是 ZIP 文件（找不到中央目录结尾）");
    std::string_view end(tail.data() + *end_at, END_RECORD_SIZE);
    std::uint16_t const disk = get16(end, 4);
    std::uint16_t const directory_disk = get16(end, 6);
    std::uint16_t const count_here = get16(end, 8);
    std::uint16_t const count = get16(end, 10);
    std::uint32_t const directory_size = get32(end, 12);
    std::uint32_t const directory_offset = get32(end, 16);
    // Fields filled with ones are how ZIP64 archives say that the real value is stored elsewhere,
    // so they must not be taken as counts or offsets.
    if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF)
        return fail("不支持 ZIP64 格式");
    if (disk != 0 || directory_disk != 0 || count_here != count)
        return fail("不支持分卷 ZIP");
    // `end_at` counts from the start of the tail; this turns it into a position in the archive.
    // The directory has to end at or before it, which also bounds the allocation made for reading
    // it.
    std::uint64_t const end_position = size - tail_length + *end_at;
    if (static_cast<std::uint64_t>(directory_offset) + directory_size > end_position)
        return fail("中央目录损坏");
    m_central_directory_offset = directory_offset;
    auto directory = TRY(m_source->read_at(directory_offset, directory_size));

    m_entries.reserve(count);
    std::size_t at = 0;
    for (std::size_t index = 0; index < count; ++index) {
        // The subtraction cannot wrap: `at` only advances by record lengths already found to fit
        // in what was left.
        if (directory.size() - at < CENTRAL_HEADER_SIZE || get32(directory, at) != CENTRAL_HEADER_SIGNATURE)
            return fail("中央目录损坏");
        std::size_t const name_length = get16(directory, at + 28);
        std::size_t const extra_length = get16(directory, at + 30);
        std::size_t const comment_length = get16(directory, at + 32);
        std::size_t const record_length = CENTRAL_HEADER_SIZE + name_length + extra_length + comment_length;
        if (directory.size() - at < record_length)
            return fail("中央目录损坏");
        // Sizes and offsets are stored as declared, even when they carry the ZIP64 marker.
        // `entry_at` refuses those, so one such entry does not make the others unreadable.
        ZipEntry entry;
        entry.flags = get16(directory, at + 8);
        entry.method = get16(directory, at + 10);
        entry.crc32 = get32(directory, at + 16);
        entry.compressed_size = get32(directory, at + 20);
        entry.uncompressed_size = get32(directory, at + 24);
        entry.local_header_offset = get32(directory, at + 42);
        entry.name.assign(directory, at + CENTRAL_HEADER_SIZE, name_length);
        // Must come before the push: it needs the name before the move, and the current size is
        // the index the entry is about to get. try_emplace leaves an existing key alone, so the
        // first of several equal names stays the one found.
        m_index.try_emplace(entry.name, m_entries.size());
        m_entries.push_back(std::move(entry));
        at += record_length;
    }
    return {};
}

std::vector<std::string> ZipReader::entry_names() const
{
    std::vector<std::string> names;
    names.reserve(m_entries.size());
    for (auto const& entry : m_entries)
        names.push_back(entry.name);
    return names;
}

Result<ZipEntry> ZipReader::entry(std::string_view name) const
{
    auto found = m_index.find(std::string(name));
    if (found == m_index.end())
        return fail("没有这个条目");
    return entry_at(found->second);
}

// Returns a copy with `data_offset` filled in; the stored entry keeps 0 there. An entry passed to
// `read` should therefore come from here or from `entry`. The local header is read anew on each
// call.
Result<ZipEntry> ZipReader::entry_at(std::size_t index) const
{
    if (index >= m_entries.size())
        return fail("没有这个条目");
    ZipEntry entry = m_entries[index];
    if (entry.compressed_size == 0xFFFFFFFF || entry.uncompressed_size == 0xFFFFFFFF
        || entry.local_header_offset == 0xFFFFFFFF)
        return fail("不支持 ZIP64 条目");
    auto header = m_source->read_at(entry.local_header_offset, LOCAL_HEADER_SIZE);
    if (!header || get32(*header, 0) != LOCAL_HEADER_SIGNATURE)
        return fail("本地文件头损坏");
    // The name and extra lengths come from the local header, as its extra field may differ in
    // length from the central one. A header at 100 with a 9-byte name and no extra field puts the
    // data at 100 + 30 + 9 = 139.
    entry.data_offset = entry.local_header_offset + LOCAL_HEADER_SIZE + get16(*header, 26) + get16(*header, 28);
    // Entry data lies before the central directory; anything else is a damaged or hostile archive.
    if (entry.data_offset > m_central_directory_offset
        || entry.compressed_size > m_central_directory_offset - entry.data_offset)
        return fail("本地文件头损坏");
    return entry;
}

Result<std::string> ZipReader::read(std::string_view name)
{
    auto found = TRY(entry(name));
    return read(found);
}

Result<std::string> ZipReader::read(ZipEntry const& entry)
{
    // Bit 0 of the flags marks an encrypted entry.
    if (entry.flags & 1)
        return fail("条目已加密");
    // Refuse on the declared size before allocating anything; decompression below never produces more than it.
    if (entry.uncompressed_size > m_limits.max_entry_size)
        return refuse_entry_size();
    // Compares with what is left of the total, and min keeps that subtraction from going below
    // zero. With a total of 512 MiB and 500 MiB already produced, an entry of 13 MiB is refused.
    if (entry.uncompressed_size > m_limits.max_total_size - std::min(m_bytes_produced, m_limits.max_total_size))
        return refuse_total_size();

    std::string data;
    switch (static_cast<ZipMethod>(entry.method)) {
    case ZipMethod::Stored:
        data = TRY(read_stored(entry));
        break;
    case ZipMethod::Deflate:
        data = TRY(read_deflate(entry));
        break;
    case ZipMethod::Zstd:
    case ZipMethod::ZstdLegacy:
        data = TRY(read_zstd(entry));
        break;
    default:
        return fail(fmt::format("不支持的压缩方法 {}", entry.method));
    }
    // Only the short case is left to test, since each of the three routines refuses data longer
    // than declared.
    if (data.size() < entry.uncompressed_size)
        return fail("数据比声明的短");
    if (crc_of(0, data) != entry.crc32)
        return fail("CRC-32 校验不符");
    // Counted only after all checks have passed, so a read that fails uses up nothing of the
    // total.
    m_bytes_produced += data.size();
    return data;
}

// Both refusals record the limit that tripped before they build the error; `limit_reached` and
// `tripped_limit` answer from that record.
Unexpected ZipReader::refuse_entry_size()
{
    m_tripped_limit = m_limits.max_entry_size;
    return fail(fmt::format("解压后超过单个条目 {}", size_limit_phrase(m_limits.max_entry_size)));
}

Unexpected ZipReader::refuse_total_size()
{
    m_tripped_limit = m_limits.max_total_size;
    return fail(fmt::format("解压后总量超过 {}", size_limit_phrase(m_limits.max_total_size)));
}

Result<void> ZipReader::check_declared(std::span<std::string const> names)
{
    // Starts from what was already handed out, as `read` does, but sums in a local variable: a
    // successful check reserves nothing.
    std::uint64_t total = m_bytes_produced;
    for (auto const& name : names) {
        auto found = m_index.find(name);
        if (found == m_index.end())
            continue;
        // What `read` refuses before it looks at the size (an unreadable header, encryption) counts nothing here.
        auto entry = entry_at(found->second);
        if (!entry || (entry->flags & 1))
            continue;
        auto size = entry->uncompressed_size;
        if (size > m_limits.max_entry_size)
            return refuse_entry_size();
        total += size;
        if (total > m_limits.max_total_size)
            return refuse_total_size();
    }
    return {};
}

// Stored data is its own uncompressed form, so the two declared sizes must agree. Their equality
// also means that the size `read` held against the limits is the number of bytes allocated here.
Result<std::string> ZipReader::read_stored(ZipEntry const& entry)
{
    if (entry.compressed_size > entry.uncompressed_size)
        return fail("数据比声明的长");
    if (entry.compressed_size < entry.uncompressed_size)
        return fail("数据比声明的短");
    return m_source->read_at(entry.data_offset, static_cast<std::size_t>(entry.compressed_size));
}

Result<std::string> ZipReader::read_deflate(ZipEntry const& entry)
{
    z_stream stream {};
    // Negative window bits select raw deflate, the form ZIP uses, without zlib's header and
    // checksum.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return fail("解压器初始化失败");
    // Created only after a successful init; from here on each return, early ones included,
    // releases zlib's state.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);

    // The declared size passed the limits already: room for it at once, rather than a buffer doubling past it.
    std::string out;
    out.reserve(static_cast<std::size_t>(entry.uncompressed_size));
    std::uint64_t position = entry.data_offset;
    std::uint64_t remaining = entry.compressed_size;
    std::string input;
    char buffer[CHUNK];
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (stream.avail_in == 0) {
            if (remaining == 0)
                return fail("deflate 数据不完整");
            auto length = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, CHUNK));
            input = TRY(m_source->read_at(position, length));
            position += length;
            remaining -= length;
            // zlib keeps a pointer into `input`, so the string is replaced only once avail_in is 0
            // and no unread bytes are left in it.
            stream.next_in = reinterpret_cast<Bytef*>(input.data());
            stream.avail_in = static_cast<uInt>(input.size());
        }
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible in this call, so it does not count
        // as damage by itself.
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
            return fail(fmt::format("deflate 数据损坏（{}）", stream.msg ? stream.msg : "zlib"));
        std::size_t produced = sizeof buffer - stream.avail_out;
        // The declared size is already within the limits, so this also keeps the caps while inflating.
        if (out.size() + produced > entry.uncompressed_size)
            return fail("数据比声明的长");
        out.append(buffer, produced);
        // No progress despite available input and an empty output buffer would repeat forever, so
        // it ends the loop as an error.
        if (status == Z_BUF_ERROR && stream.avail_in != 0 && produced == 0)
            return fail("deflate 数据损坏");
    }
    return out;
}

Result<std::string> ZipReader::read_zstd(ZipEntry const& entry)
{
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context)
        return fail("解压器初始化失败");
    // A frame may ask for a window far larger than anything we accept; cap it at the entry limit.
    int window_log = 10;
    while (window_log < 30 && (1ull << window_log) < m_limits.max_entry_size)
        ++window_log;
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, window_log);

    std::string out;
    out.reserve(static_cast<std::size_t>(entry.uncompressed_size));
    std::uint64_t position = entry.data_offset;
    std::uint64_t remaining = entry.compressed_size;
    std::string input;
    ZSTD_inBuffer in { nullptr, 0, 0 };
    char buffer[CHUNK];
    // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed, and otherwise a
    // nonzero hint or an error code. The last value decides after the loop whether the data was
    // complete.
    std::size_t hint = 1;
    while (true) {
        // Refills only when the previous piece is used up, because `in` points into `input`. A
        // finished frame does not end the loop while input remains, so frames that follow one
        // another are decoded into one result.
        if (in.pos == in.size && remaining > 0) {
            auto length = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, CHUNK));
            input = TRY(m_source->read_at(position, length));
            position += length;
            remaining -= length;
            in = { input.data(), input.size(), 0 };
        }
        ZSTD_outBuffer output { buffer, sizeof buffer, 0 };
        hint = ZSTD_decompressStream(context.get(), &output, &in);
        if (ZSTD_isError(hint))
            return fail(fmt::format("zstd 数据损坏（{}）", ZSTD_getErrorName(hint)));
        if (out.size() + output.pos > entry.uncompressed_size)
            return fail("数据比声明的长");
        out.append(buffer, output.pos);
        // A full output buffer may hold back more data even when the input is used up: flush before stopping. A
        // frame that ended exactly as the buffer filled is done, though: calling again would start a new frame
        // from no input and ask for its header.
        if (in.pos == in.size && remaining == 0 && (hint == 0 || output.pos < output.size))
            break;
    }
    if (hint != 0)
        return fail("zstd 数据不完整");
    return out;
}

ZipWriter::ZipWriter(std::optional<std::time_t> time_stamp)
{
    std::time_t const now = time_stamp.value_or(std::time(nullptr));
    std::tm local {};
    localtime_r(&now, &local);
    // DOS dates start in 1980.
    int const year = std::clamp(local.tm_year + 1900, 1980, 2107);
    // Packs hours, minutes and seconds into 5, 6 and 5 bits; seconds are halved to fit, so odd
    // ones are rounded down. 14:30:20 gives 14 << 11 | 30 << 5 | 10 = 0x73CA.
    m_dos_time = static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    // The year counts from 1980 in the top 7 bits, which is why it is clamped to at most 2107. 15
    // March 2024 gives 44 << 9 | 3 << 5 | 15 = 0x586F.
    m_dos_date = static_cast<std::uint16_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
}

// Compresses in a single call: deflateBound gives the worst-case output size, and Z_FINISH must
// then end with Z_STREAM_END. `add` has already limited the input to what fits zlib's 32-bit
// length.
static Result<std::string> compress_deflate(std::string_view data)
{
    z_stream stream {};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("压缩器初始化失败");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, deflateEnd);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        return fail("压缩失败");
    out.resize(stream.total_out);
    return out;
}

// All steps that can return an error come before the first write to `m_body` or
// `m_central_directory`, so a refused entry leaves the archive as it was.
Result<void> ZipWriter::add(std::string_view name, std::string_view data, ZipMethod method)
{
    // Name lengths are stored in 16 bits. Sizes must stay below 0xFFFFFFFF, as that value itself
    // is the ZIP64 marker which the reader refuses.
    if (name.size() > 0xFFFF || m_count >= 0xFFFF || data.size() >= 0xFFFFFFFFull)
        return fail("超过 ZIP 的大小上限");
    std::string payload;
    switch (method) {
    case ZipMethod::Stored:
        payload = data;
        break;
    case ZipMethod::Deflate:
        payload = TRY(compress_deflate(data));
        break;
    case ZipMethod::Zstd:
    case ZipMethod::ZstdLegacy: {
        payload.resize(ZSTD_compressBound(data.size()));
        std::size_t size = ZSTD_compress(payload.data(), payload.size(), data.data(), data.size(), 3);
        if (ZSTD_isError(size))
            return fail("压缩失败");
        payload.resize(size);
        break;
    }
    }
    // Taken before anything is appended: this is where the local header will begin, and the
    // directory record points to it.
    std::uint64_t const offset = m_body.size();
    if (payload.size() >= 0xFFFFFFFFull || offset + LOCAL_HEADER_SIZE + name.size() + payload.size() >= 0xFFFFFFFFull)
        return fail("超过 ZIP 的大小上限");
    std::uint32_t const crc = crc_of(0, data);
    // Bit 11: names are UTF-8.
    std::uint16_t const flags = 1 << 11;
    // The version needed to extract, as ten times the major number plus the minor: 20 is 2.0 and
    // 63 is 6.3.
    std::uint16_t const version = method == ZipMethod::Stored ? 10 : method == ZipMethod::Deflate ? 20 : 63;
    // Writes the 26 bytes that both headers share, in the same order, ending with a zero
    // extra-field length. With the 4-byte signature that makes the 30 bytes of a local header; the
    // central one adds 2 bytes before and 14 after, for 46.
    auto common = [&](std::string& out) {
        put16(out, version);
        put16(out, flags);
        put16(out, static_cast<std::uint16_t>(method));
        put16(out, m_dos_time);
        put16(out, m_dos_date);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(payload.size()));
        put32(out, static_cast<std::uint32_t>(data.size()));
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);
    };
    put32(m_body, LOCAL_HEADER_SIGNATURE);
    common(m_body);
    m_body.append(name);
    m_body.append(payload);

    put32(m_central_directory, CENTRAL_HEADER_SIGNATURE);
    put16(m_central_directory, 0x031E); // made by Unix, 3.0
    common(m_central_directory);
    put16(m_central_directory, 0); // comment
    put16(m_central_directory, 0); // disk
    put16(m_central_directory, 0); // internal attributes
    // The upper half of the external attributes holds the Unix mode: a regular file with
    // permissions rw-r--r--.
    put32(m_central_directory, 0100644u << 16);
    put32(m_central_directory, static_cast<std::uint32_t>(offset));
    m_central_directory.append(name);
    ++m_count;
    return {};
}

Result<std::string> ZipWriter::finish()
{
    // Tested before the body is moved out, so a refusal keeps the entries in place.
    if (m_body.size() + m_central_directory.size() >= 0xFFFFFFFFull)
        return fail("超过 ZIP 的大小上限");
    std::string out = std::move(m_body);
    // The directory starts where the body ends, so its offset must be read before the directory is
    // appended.
    std::uint32_t const directory_offset = static_cast<std::uint32_t>(out.size());
    out.append(m_central_directory);
    // The end record: signature, two disk numbers, the entry count twice, directory size and
    // offset, and an empty comment's length, 22 bytes in all.
    put32(out, END_SIGNATURE);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(m_count));
    put16(out, static_cast<std::uint32_t>(m_count));
    put32(out, static_cast<std::uint32_t>(m_central_directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    // A moved-from string has an unspecified value, so it is cleared explicitly. The writer can
    // then take new entries, which get the same time stamp as before.
    m_body.clear();
    m_central_directory.clear();
    m_count = 0;
    return out;
}

} // namespace Quill
