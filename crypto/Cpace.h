#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

// CPace on ristretto255 with SHA-512 (draft-irtf-cfrg-cpace), initiator-responder transcript,
// built from libsodium's ristretto255 and SHA-512 alone.
namespace kv::cpace {

constexpr size_t POINT_SIZE = 32;
constexpr size_t SCALAR_SIZE = 32;
constexpr size_t ISK_SIZE = 64;
using Point = std::array<uint8_t, POINT_SIZE>;
using Scalar = std::array<uint8_t, SCALAR_SIZE>;
using Isk = std::array<uint8_t, ISK_SIZE>;
using Bytes = std::span<const uint8_t>;

// The length as LEB128 in front of the bytes, appended to out.
void PrependLen(std::vector<uint8_t>& out, Bytes bytes);
// Each part with its length in front, one after the other.
std::vector<uint8_t> LvCat(std::initializer_list<Bytes> parts);
std::vector<uint8_t> GeneratorString(Bytes prs, Bytes ci, Bytes sid);
Point CalculateGenerator(Bytes prs, Bytes ci, Bytes sid);
Scalar SampleScalar();
// y * g for a generator made by CalculateGenerator.
Point ScalarMult(const Scalar& y, const Point& g);
// y * X, or nullopt where X is no valid encoding or the product is the neutral element: the
// peer's share then ends the run.
std::optional<Point> ScalarMultVfy(const Scalar& y, const Point& x);
// H(lv_cat(DSI_ISK, sid, K) || lv_cat(Ya, ADa) || lv_cat(Yb, ADb)).
Isk IntermediateSessionKey(Bytes sid, const Point& k, const Point& ya, Bytes ada, const Point& yb,
                           Bytes adb);
// The key confirmation tag over one side's message: HMAC-SHA512 keyed with
// H("CPaceMac" || sid || ISK), over lv_cat(Y, AD).
std::array<uint8_t, 64> ConfirmationTag(Bytes sid, const Isk& isk, const Point& y, Bytes ad);

}  // namespace kv::cpace
