// The consumers' contract of the change subject (docs/contract): every
// message the tests receive from the crawler is checked against its
// schema, so that a drift in the payload fails the test that saw it.
#ifndef TESTUTIL_CONTRACT_H_
#define TESTUTIL_CONTRACT_H_

#include <string>
#include <vector>

namespace testutil {

// Fails the running test (without stopping it) for each of `payloads`
// that the schemas in docs/contract refuse, naming the payload and why.
// An empty payload (a record that could not be encoded) passes. Checked by
// docs/contract/check.py on Debian's python3-jsonschema.
void ExpectFollowContract(const std::vector<std::string>& payloads);

}  // namespace testutil

#endif  // TESTUTIL_CONTRACT_H_
