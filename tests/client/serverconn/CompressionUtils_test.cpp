// The "gzipv2" framing, checked against zlib's own gzip reader.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>

#include "client/serverconn/CompressionUtils.h"

namespace velm {
namespace {

// Inflates one gzip member with zlib itself; windowBits 16 + MAX_WBITS makes zlib expect the gzip
// wrapper. The output buffer is fixed at 1 MiB, so this suits only members that expand to at most
// that, and the EXPECT fails if the stream does not end in this single call.
std::string ZlibGunzip(std::string_view member) {
    z_stream stream{};
    inflateInit2(&stream, 16 + MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    stream.avail_in = static_cast<uInt>(member.size());
    std::string out(1 << 20, '\0');
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

// Builds exactly size bytes of repeated ROW markup whose IDs grow with the text; the word inside
// is multi-byte UTF-8, and the final resize may cut through one of its characters.
std::string Text(std::size_t size) {
    std::string text;
    while (text.size() < size) {
        text += "<ROW ID=\"" + std::to_string(text.size()) + "\">строка</ROW>";
    }
    text.resize(size);
    return text;
}

TEST(CompressData, ThresholdAndByteExactHeader) {
    // At 8192 bytes the data comes back as it was; compression starts only at 8193 bytes.
    EXPECT_EQ(CompressData(Text(8192)), Text(8192));
    const std::string data = Text(8193);
    const std::string framed = CompressData(data);
    // A compressed frame is the six-character tag gzipv2 followed by a gzip member whose ten
    // header bytes are fixed, so the output is byte-exact and zlib can read the member with the
    // tag removed.
    ASSERT_EQ(framed.substr(0, 6), "gzipv2");
    EXPECT_EQ(framed.substr(6, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x00", 10));
    EXPECT_EQ(ZlibGunzip(std::string_view(framed).substr(6)), data);
    EXPECT_EQ(DecompressData(framed), data);
}

TEST(DecompressData, TrailingControlsAndPlainData) {
    const std::string withBlanks = Text(9000) + " \r\n\t ";
    // Trailing blanks and control characters are stripped after decompression, so the round trip
    // returns Text(9000) without them.
    EXPECT_EQ(DecompressData(CompressData(withBlanks)), Text(9000));
    // Data without the tag passes through untouched, trailing blanks included.
    EXPECT_EQ(DecompressData("plain \r\n"), "plain \r\n");
    EXPECT_EQ(DecompressData("gzipv2" + GzipMember(" \r\n")), "");
    std::istringstream stream("gzipv2" + GzipMember("<A/>\r\n"));
    // ReadAnswerData reads a framed answer from a stream and strips it the same way.
    EXPECT_EQ(ReadAnswerData(stream), "<A/>");
}

TEST(DecompressData, AcceptsHeaderFieldsOfOtherWriters) {
    // FEXTRA, FNAME and FCOMMENT set: 0x1C.
    std::string member = GzipMember("payload");
    // Rebuilds the member with flag byte 0x1C and puts the extra field (a two-byte length 02 00,
    // then xy), the zero-terminated name and the zero-terminated comment between the header and
    // the compressed body.
    std::string flagged = member.substr(0, 3) + '\x1C' + member.substr(4, 6) +
                          std::string("\x02\x00xy", 4) + "name" + '\0' + "comment" + '\0' +
                          member.substr(10);
    EXPECT_EQ(DecompressData("gzipv2" + flagged), "payload");

    // FHCRC: the low half of the header's CRC-32 behind the header, and it must match.
    std::string header = member.substr(0, 10);
    // Only the FHCRC flag is set, so the two CRC bytes follow the ten header bytes directly.
    header[3] = '\x02';
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(header.data()), 10);
    // The two CRC bytes are written low byte first: crc & 0xFF, then the next eight bits.
    std::string withCrc = header + static_cast<char>(crc & 0xFF) +
                          static_cast<char>((crc >> 8) & 0xFF) + member.substr(10);
    EXPECT_EQ(DecompressData("gzipv2" + withCrc), "payload");
    // Flipping one bit of the stored header CRC must make the reader reject the member.
    withCrc[10] = static_cast<char>(withCrc[10] ^ 1);
    EXPECT_THROW(DecompressData("gzipv2" + withCrc), EZDecompressionError);

    // All of them: the CRC covers the fields before it.
    std::string full = flagged.substr(0, flagged.size() - (member.size() - 10));
    // full is flagged without its compressed body, so it keeps the header and the optional fields;
    // 0x1E adds FHCRC (0x02) to the 0x1C flags.
    full[3] = '\x1E';
    const uLong fullCrc =
        crc32(0L, reinterpret_cast<const Bytef*>(full.data()), static_cast<uInt>(full.size()));
    full +=
        std::string{static_cast<char>(fullCrc & 0xFF), static_cast<char>((fullCrc >> 8) & 0xFF)};
    EXPECT_EQ(DecompressData("gzipv2" + full + member.substr(10)), "payload");
    full[5] = static_cast<char>(full[5] ^ 1);  // the time, covered by the CRC
    EXPECT_THROW(DecompressData("gzipv2" + full + member.substr(10)), EZDecompressionError);
}

// Bytes behind the member are not its trailer: the output grows past a wrong size hint.
TEST(GunzipMember, IgnoresBytesBehindTheMember) {
    const std::string text = Text(300000);
    // The four bytes behind each member would read as a stored length of 0 and of 16; neither
    // limits the output, which still holds all 300000 bytes.
    EXPECT_EQ(GunzipMember(GzipMember(text) + std::string(4, '\0')), text);
    EXPECT_EQ(GunzipMember(GzipMember(text) + "\x10\x00\x00\x00"), text);
}

TEST(DecompressData, CorruptDataIsADataError) {
    const std::string good = "gzipv2" + GzipMember(Text(20000));
    std::vector<std::string> bad = {
        "gzipv2",
        "gzipv2\x1F\x8B",
        "gzipv2" + std::string("\x1F\x8C\x08\x00\x00\x00\x00\x00\x00\x00", 10),
        "gzipv2" + std::string("\x1F\x8B\x08\x20\x00\x00\x00\x00\x00\x00", 10),  // flags >= 32
        good.substr(0, good.size() / 2),                                         // truncated
        good.substr(0, good.size() - 1),                                         // no length
    };
    std::string flipped = good;
    // Byte 40 lies past the 16 bytes of tag and header, inside the compressed body, so the flip
    // corrupts the deflate data rather than the header.
    flipped[40] = static_cast<char>(flipped[40] ^ 0x55);
    bad.push_back(flipped);
    std::string wrongCrc = good;
    // size - 6 falls inside the stored CRC-32, which takes the four bytes before the four-byte
    // length at the end of the member.
    wrongCrc[wrongCrc.size() - 6] ^= 1;
    bad.push_back(wrongCrc);
    for (const auto& data : bad) {
        try {
            DecompressData(data);
            ADD_FAILURE() << "accepted " << data.size() << " bytes";
        } catch (const EZDecompressionError& error) {
            // Every kind of damage here, from a missing header to a wrong checksum, surfaces as
            // the same message, data error.
            EXPECT_STREQ(error.what(), "data error");
        }
    }
}

// The reader stops at the cap: a small frame that claims or holds far more never gets its
// expansion allocated, and a frame exactly at the cap still reads.
TEST(DecompressData, ExpansionStopsAtTheCap) {
    // A mebibyte of blanks compresses to under 4096 bytes, so the cap, not the size of the input,
    // is what bounds the allocation.
    const std::string text(1 << 20, ' ');
    const std::string frame = CompressData(text);
    ASSERT_LT(frame.size(), 4096u);
    // With the cap one byte above the real size the frame decompresses, and stripping the trailing
    // blanks then leaves nothing.
    EXPECT_EQ(DecompressData(frame, text.size() + 1).size(), 0u);  // blanks are stripped
    // GunzipMember accepts output exactly equal to the cap and throws EExpandedSizeError when the
    // cap is one byte below it.
    EXPECT_EQ(GunzipMember(frame.substr(6), text.size()).size(), text.size());
    EXPECT_THROW(GunzipMember(frame.substr(6), text.size() - 1), EExpandedSizeError);
    EXPECT_THROW(DecompressData(frame, 65536), EExpandedSizeError);
    try {
        DecompressData(frame, 1000);
        FAIL();
    } catch (const EExpandedSizeError& e) {
        // The message quotes the cap in bytes and names the MaxExpandedSize setting.
        EXPECT_NE(std::string(e.what()).find("1000 байт, настройка MaxExpandedSize"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace velm
