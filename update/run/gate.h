#pragma once
// The opening of the update run: in-use checks, the gate and the random throttle.
#include <cstdint>
#include <string>

#include "platform/json/json.h"
#include "update/run/form_data.h"

namespace updater {

// The 32-bit linear congruential generator of the throttle.
std::uint32_t NextRandomSeed(std::uint32_t seed);
// Advances the seed and draws 0..range-1 (the upper half of seed * range).
std::uint32_t RandomDraw(std::uint32_t& seed, std::uint32_t range);

// Upper-cases a-z only; no other character changes.
std::u16string UpperAsciiLetters(std::u16string_view text);

// Why a gate response ends the run.
enum class GateDecision { GoOn, RandomZero, AccountMismatch };

// Applies the keys "URL", "RANDOM" and "ACCDB" of a gate response (nullptr or
// a non-object: no keys). May replace `upurl` and set `divisor`. A "URL" that
// would take an https run off TLS is not taken: `upurl` stays, and the URL
// refused goes to `refusedUrl` when one is given.
GateDecision DecideGate(const json::Value* response, const std::u16string& accountId,
                        std::u16string& upurl, std::int32_t& divisor,
                        std::u16string* refusedUrl = nullptr);
// The same; false: end the run.
bool ApplyGateResponse(const json::Value* response, const std::u16string& accountId,
                       std::u16string& upurl, std::int32_t& divisor);

// In-use checks, gate request and throttle; the run calls it away from the
// window's thread (AwayFromWindow). Whatever goes wrong with the gate
// request or its answer, an exception included, is logged and means no
// rules apply: the run goes on.
PhaseOutcome RunGate(FormData& data);

}  // namespace updater
