// Stored value layouts of the cluster and package records: byte-exact
// encoding, round trips, and values shorter or longer than their record.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "config/model/bconfig_cluster.h"
#include "config/model/bconfig_pkg.h"

namespace {

struct codec_row {
  const char* name;
  size_t size;
  int text_fields;  // fields whose last byte the decoder forces to 0
  size_t (*decode)(void* rec, const void* v, size_t len);
  void (*encode)(const void* rec, void* buf);
};

#define ROW(T, SIZE, TEXTS)                                                                  \
  codec_row{#T, SIZE, TEXTS,                                                                 \
            [](void* r, const void* v, size_t l) { return decode_##T(static_cast<T*>(r), v, l); }, \
            [](const void* r, void* b) { encode_##T(static_cast<const T*>(r), b); }}

const codec_row kRows[] = {
    ROW(bconfig_cluster, 256, 3),        ROW(bconfig_node, 208, 5),
    ROW(bconfig_lan, 128, 2),            ROW(bconfig_ip, 28, 0),
    ROW(bconfig_ip6, 60, 0),             ROW(bconfig_sub_net, 16, 0),
    ROW(bconfig_sub_net6, 40, 0),        ROW(bconfig_polling_target, 8, 0),
    ROW(bconfig_polling_target6, 20, 0), ROW(bconfig_qs, 68, 1),
    ROW(bconfig_resource, 1048, 1),      ROW(bconfig_weight, 24, 1),
    ROW(bconfig_acp, 68, 1),             ROW(bconfig_acp_user, 52, 1),
    ROW(bconfig_gms, 1040, 1),           ROW(bconfig_pkg, 2124, 3),
    ROW(bconfig_p_node, 12, 0),          ROW(bconfig_p_service, 56, 1),
    ROW(bconfig_p_subnet, 16, 0),        ROW(bconfig_p_subnet6, 28, 0),
    ROW(bconfig_p_stg_grp, 44, 1),       ROW(bconfig_p_dep, 16, 0),
    ROW(bconfig_p_resource, 12, 0),      ROW(bconfig_res_crit, 296, 2),
};

std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<unsigned char>(i * 7 % 251 + 1);  // never 0
  return v;
}

// Every byte survives decode and encode except the last byte of each text,
// which the decoder terminates; nothing is written beyond the record.
TEST(BconfigCodec, RoundTripKeepsEveryByteButTextTerminators) {
  for (const codec_row& r : kRows) {
    SCOPED_TRACE(r.name);
    std::vector<unsigned char> in = pattern(r.size);
    std::vector<unsigned char> rec(r.size + 16, 0xEE);
    EXPECT_EQ(r.decode(rec.data(), in.data(), in.size()), r.size);
    for (size_t i = r.size; i < rec.size(); i++) ASSERT_EQ(rec[i], 0xEE) << "wrote past the record";
    std::vector<unsigned char> out(r.size + 16, 0xEE);
    r.encode(rec.data(), out.data());
    for (size_t i = r.size; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE) << "encoded past the record";
    int changed = 0;
    for (size_t i = 0; i < r.size; i++) {
      if (out[i] != in[i]) {
        EXPECT_EQ(out[i], 0) << "byte " << i;
        changed++;
      }
    }
    EXPECT_EQ(changed, r.text_fields);
  }
}

// Short values: the bytes the value holds are copied, the rest is zero, and
// the decoder reads no further than the given length (a guard byte after the
// value would otherwise show up in the record).
TEST(BconfigCodec, ShortValueIsZeroFilledAndNotOverread) {
  for (const codec_row& r : kRows) {
    SCOPED_TRACE(r.name);
    for (size_t len : {size_t{0}, size_t{1}, size_t{5}, r.size / 2, r.size - 1}) {
      std::vector<unsigned char> in = pattern(len + 1);  // in[len] is the guard
      std::vector<unsigned char> rec(r.size, 0xEE);
      EXPECT_EQ(r.decode(rec.data(), in.data(), len), len);
      for (size_t i = len; i < r.size; i++) ASSERT_EQ(rec[i], 0) << "len " << len << " byte " << i;
    }
  }
}

TEST(BconfigCodec, LongValueIsCutAtRecordSize) {
  std::vector<unsigned char> in = pattern(3000);
  std::vector<unsigned char> rec(sizeof(bconfig_pkg) + 64, 0xEE);
  EXPECT_EQ(decode_bconfig_pkg(reinterpret_cast<bconfig_pkg*>(rec.data()), in.data(), in.size()),
            sizeof(bconfig_pkg));
  for (size_t i = sizeof(bconfig_pkg); i < rec.size(); i++) ASSERT_EQ(rec[i], 0xEE);
}

// Known bytes: words big-endian at their stored offsets.
TEST(BconfigCodec, EncodesKnownNodeAndIpValues) {
  bconfig_node n{};
  n.node_id = htonl(3);
  strcpy(n.node_name, "alpha");
  strcpy(n.first_lock_pv, "/dev/sdb");
  unsigned char b[208];
  encode_bconfig_node(&n, b);
  const unsigned char id[] = {0, 0, 0, 3};
  EXPECT_EQ(memcmp(b, id, 4), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(b + 8), "alpha");
  EXPECT_STREQ(reinterpret_cast<char*>(b + 48), "/dev/sdb");

  // 192.168.1.10/24 on interface 2, heartbeat, route 7, as stored.
  const unsigned char ip[28] = {0, 0, 0, 0, 192, 168, 1, 10, 255, 255, 255, 0, 192, 168, 1, 0,
                                0, 0, 0, 1, 0, 0, 0, 2,   0,   0,   0, 7};
  bconfig_ip v;
  EXPECT_EQ(decode_bconfig_ip(&v, ip, sizeof ip), 28u);
  EXPECT_EQ(ntohl(v.ip_addr), 0xC0A8010Au);
  EXPECT_EQ(ntohl(v.subnet), 0xC0A80100u);
  EXPECT_EQ(ntohl(v.flags), BCONFIG_HB_NET);
  EXPECT_EQ(ntohl(v.if_id), 2u);
  EXPECT_EQ(ntohl(v.route_id), 7u);
  // The older 24-byte form has no route id.
  EXPECT_EQ(decode_bconfig_ip(&v, ip, BCONFIG_IP_SIZE_NO_ROUTE), 24u);
  EXPECT_EQ(v.route_id, 0u);

  bconfig_pkg p{};
  p.priority = htonl(5);
  p.successor_halt_timeout = htonl(BCONFIG_PKG_NO_SUCCESSOR_HALT_TIMEOUT);
  std::vector<unsigned char> pb(sizeof p);
  encode_bconfig_pkg(&p, pb.data());
  EXPECT_EQ(pb[2119], 5);
  EXPECT_EQ(pb[2120], 0xFF);
  EXPECT_EQ(pb[2123], 0xFF);
}

TEST(BconfigCodec, TextOverlongDetection) {
  struct {
    const char* what;
    std::vector<unsigned char> value;
    size_t off, width;
    bool overlong;
  } cases[] = {
      {"twelve characters, no terminator", std::vector<unsigned char>(12, 'e'), 0, 12, true},
      {"terminator inside", {'e', 't', 'h', '0', 0, 'x'}, 0, 12, false},
      {"value ends inside the field", {'e', 't', 'h'}, 0, 12, false},
      {"field beyond the value", {1, 2, 3}, 8, 4, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bconfig_text_overlong(c.value.data(), c.value.size(), c.off, c.width), c.overlong);
  }
  std::vector<unsigned char> ok(12, 'e');
  ok[11] = 0;
  EXPECT_FALSE(bconfig_text_overlong(ok.data(), ok.size(), 0, 12));
}

}  // namespace
