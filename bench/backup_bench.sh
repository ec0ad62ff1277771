#!/usr/bin/env bash
# Backs a tree of about 1 GiB (built from this machine's own files) up
# through the real agent at detail level 3 into a master that only counts
# bytes, and compares in the same run with tar:
#   agent, no compression   vs  tar -cf - TREE | cat > /dev/null
#   agent, LZ1               vs  tar -cf - TREE | lz4 -1 > /dev/null
#   agent, 64 GiB sparse file holding 64 MiB of data
#                            vs  tar --sparse -cf - FILE | cat > /dev/null
# Prints each time, the ratios and the agent's peak memory.
#
# usage: bench/backup_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  holds bin/qvs (default: build)
#   WORK_DIR   where the tree and the sparse file go (default: a new
#              directory under /var/tmp); removed at the end
# Environment: TREE_MB (default 1024), SPARSE_GB (64), REPEAT (3: the best
# of REPEAT runs is kept for every command).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
qvs=$(realpath "$build/bin/qvs")
[ -x "$qvs" ] || { echo "no agent at $qvs (build it first)"; exit 1; }
work=${2:-$(mktemp -d /var/tmp/qvs-bench-XXXXXX)}
mkdir -p "$work"
tree_mb=${TREE_MB:-1024}
sparse_gb=${SPARSE_GB:-64}
repeat=${REPEAT:-3}
trap 'rm -rf "$work"' EXIT

# ---------------------------------------------------------------- master
# A master of our own that walks a tree with LISTDIR (or asks FILEINFO for
# one file) at detail level 3 and counts what arrives.
cat > "$work/countmaster.cc" <<'EOF'
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

static int fd;
static std::vector<unsigned char> buf(1 << 20);
static size_t have = 0, at = 0;
static unsigned long long total = 0;

static bool fill(size_t need) {
  if (have - at >= need) return true;
  std::memmove(buf.data(), buf.data() + at, have - at);
  have -= at;
  at = 0;
  while (have < need) {
    ssize_t r = ::read(fd, buf.data() + have, buf.size() - have);
    if (r <= 0) return false;
    have += r;
    total += r;
  }
  return true;
}

static void put16(unsigned char* p, unsigned v) { p[0] = v >> 8; p[1] = v; }

static void send_pkt(int code, const std::string& body) {
  unsigned char h[8] = {};
  put16(h, code);
  put16(h + 6, body.size());
  std::string out(reinterpret_cast<char*>(h), 8);
  out += body;
  if (::write(fd, out.data(), out.size()) != (ssize_t)out.size()) std::exit(2);
}

static void request(const char* service, const std::vector<std::string>& kv) {
  std::string a = std::string(service) + std::string(11, '\0');
  send_pkt(64, a);
  std::string e;
  for (const std::string& s : kv) e += s + '\0';
  e += std::string(2, '\0');
  send_pkt(67, e);
}

// Reads one stream; directories found go to `dirs`.
static void stream(std::deque<std::string>& dirs) {
  std::string type, loc, cmp;
  for (;;) {
    if (!fill(8)) std::exit(3);
    const unsigned char* h = buf.data() + at;
    const int code = (h[0] << 8) | h[1];
    const size_t len = code >= 64 ? ((h[6] << 8) | h[7]) : 0;
    at += 8;
    if (!fill(len)) std::exit(3);
    const char* b = reinterpret_cast<const char*>(buf.data() + at);
    at += len;
    if (code != 67 && code != 73) {
      std::fprintf(stderr, "answer %d\n", code);
      return;
    }
    bool block = len >= 16 && b[0] == 'b' && b[1] == '_' && b[4] == 0 &&
                 b[10] == 0;
    for (size_t i = 0; !block && i < len;) {
      const char* name = b + i;
      i += std::strlen(name) + 1;
      if (name[0] == 'u' && name[1] == '_') continue;
      const char* val = b + i;
      i += std::strlen(val) + 1;
      if (!std::strcmp(name, "s_abxvz_ftype")) type = val, cmp.clear();
      else if (!std::strcmp(name, "s_locat")) loc = val;
      else if (!std::strcmp(name, "s_cmpnt")) cmp = val;
      else if (!std::strcmp(name, "n_cksum") && type == "S_IFDIR")
        dirs.push_back(loc + "/" + cmp);
    }
    if (code == 73) return;
  }
}

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  const char* qvs = argv[1];
  const std::string mode = argv[2], path = argv[3];
  std::vector<std::string> extra(argv + 4, argv + argc);
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    std::string s = std::to_string(sv[1]);
    execl(qvs, "qvs", "-S", s.c_str(), "-h", "localhost", "-s", "qvs", "-u",
          "root", (char*)nullptr);
    _exit(127);
  }
  close(sv[1]);
  fd = sv[0];
  if (!fill(8)) return 3;  // the announcement
  at += 8 + ((buf[6] << 8) | buf[7]);
  std::deque<std::string> dirs;
  unsigned long ndirs = 0;
  if (mode == "file") {
    const size_t slash = path.rfind('/');
    std::vector<std::string> kv = {"s_locat", path.substr(0, slash), "s_cmpnt",
                                   path.substr(slash + 1), "n_det", "3"};
    kv.insert(kv.end(), extra.begin(), extra.end());
    request("FILEINFO", kv);
    stream(dirs);
  } else {
    // Requests for the directories already known are sent ahead (a few at
    // a time), so that the agent never waits for the master between two
    // listings.
    constexpr size_t kAhead = 16;
    std::deque<std::string> pending = {path};
    size_t outstanding = 0;
    for (;;) {
      while (!pending.empty() && outstanding < kAhead) {
        std::vector<std::string> kv = {"s_flloc", pending.front(), "n_det", "3"};
        kv.insert(kv.end(), extra.begin(), extra.end());
        pending.pop_front();
        request("LISTDIR", kv);
        ++outstanding;
      }
      if (outstanding == 0) break;
      stream(dirs);
      --outstanding;
      ++ndirs;
      while (!dirs.empty()) {
        pending.push_back(dirs.front());
        dirs.pop_front();
      }
    }
  }
  send_pkt(5, "");
  int st;
  waitpid(pid, &st, 0);
  std::fprintf(stderr, "%llu bytes received, %lu listings\n", total, ndirs);
  return 0;
}
EOF
g++ -O2 -std=c++20 -o "$work/countmaster" "$work/countmaster.cc"

# ---------------------------------------------------------- installation
inst=$work/inst
mkdir -p "$inst/kdq" "$inst/qvs" "$inst/log"
echo '*.* ALLOW * *' > "$inst/kdq/auth.cfg"
: > "$inst/kdq/kdq.cfg"
: > "$inst/qvs/qvs.prf"
export ORVA=$inst KDQDIR=$inst/kdq QVSDIR=$inst/qvs

# ------------------------------------------------------------------ tree
# Many small files (documentation, headers, libraries' data) and some large
# ones (programs and libraries laid end to end), copied from this machine.
tree=$work/tree
mkdir -p "$tree/small" "$tree/large"
limit=$((tree_mb * 1024 * 1024))
small_limit=$((limit * 2 / 5))
find /usr/share /usr/include /usr/lib -type f -size -256k -printf '%s %p\n' \
    2>/dev/null | awk -v lim="$small_limit" '{ s += $1; if (s > lim) exit;
    print substr($0, index($0, " ") + 1) }' > "$work/small.lst" || true
tar -cf - -T "$work/small.lst" 2>/dev/null | tar -xf - -C "$tree/small" || true
size=$(du -sb "$tree/small" | cut -f1)
find /usr/lib /usr/bin -type f -size +100k -print0 2>/dev/null | sort -z |
  xargs -0 cat 2>/dev/null | head -c $((limit - size)) |
  split -b 64M - "$tree/large/big" || true
size=$(du -sb "$tree" | cut -f1)
nfiles=$(find "$tree" -type f | wc -l)
echo "tree: $((size / 1048576)) MiB in $nfiles files"

sparse=$work/sparse.img
truncate -s "${sparse_gb}G" "$sparse"
step=$((sparse_gb * 1024 / 64))   # 64 pieces of 1 MiB spread over the file
for i in $(seq 0 63); do
  dd if=/dev/urandom of="$sparse" bs=1M count=1 seek=$((i * step)) conv=notrunc status=none
done
echo "sparse file: ${sparse_gb} GiB, $(du -m "$sparse" | cut -f1) MiB allocated"

# ---------------------------------------------------------------- timing
# best_of CMD...: the shortest wall time of REPEAT runs, in seconds.
best_of() {
  local best=""
  for _ in $(seq "$repeat"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    t1=$(date +%s.%N)
    best=$(echo "$t0 $t1 ${best:-1e9}" | awk '{d=$2-$1; print (d<$3)?d:$3}')
  done
  echo "$best"
}
agent() { "$work/countmaster" "$qvs" "$@"; }
tar_plain() { tar -cf - -C "$work" tree | cat > /dev/null; }
tar_lz4() { tar -cf - -C "$work" tree | lz4 -1 > /dev/null; }
tar_sparse() { tar --sparse -cf - -C "$work" sparse.img | cat > /dev/null; }

tar_plain  # warm the page cache
agent tree "$tree" s_cpres NO_COMPRESS 2>&1 | sed 's/^/agent: /'

t_tar=$(best_of tar_plain)
t_agent=$(best_of agent tree "$tree" s_cpres NO_COMPRESS)
# tar reads no access control lists unless asked (--acls); the agent reads
# one per file unless the preference switches them off.
echo 'SOLARIS_BACKUP_ACL_INFO "NON"' > "$inst/qvs/qvs.prf"
t_agent_noacl=$(best_of agent tree "$tree" s_cpres NO_COMPRESS)
: > "$inst/qvs/qvs.prf"
t_lz4=$(best_of tar_lz4)
t_agent_lz1=$(best_of agent tree "$tree" s_cpres LZ1_COMPRESS)
t_tar_sparse=$(best_of tar_sparse)
t_agent_sparse=$(best_of agent file "$sparse" s_cpres NO_COMPRESS)

peak=$(/usr/bin/time -f "%M" -o "$work/peak" "$work/countmaster" "$qvs" \
        tree "$tree" s_cpres LZ1_COMPRESS > /dev/null 2>&1; cat "$work/peak")
peak_sparse=$(/usr/bin/time -f "%M" -o "$work/peak" "$work/countmaster" \
        "$qvs" file "$sparse" > /dev/null 2>&1; cat "$work/peak")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo
printf "%-44s %8.3f s\n" "tar -cf - | cat" "$t_tar"
printf "%-44s %8.3f s  ratio %s (target <= 1.15)\n" "agent, no compression" \
  "$t_agent" "$(ratio "$t_agent" "$t_tar")"
printf "%-44s %8.3f s  ratio %s\n" "agent, no compression, no ACL reads" \
  "$t_agent_noacl" "$(ratio "$t_agent_noacl" "$t_tar")"
printf "%-44s %8.3f s\n" "tar -cf - | lz4 -1" "$t_lz4"
printf "%-44s %8.3f s  ratio %s (target <= 1.25)\n" "agent, LZ1" \
  "$t_agent_lz1" "$(ratio "$t_agent_lz1" "$t_lz4")"
printf "%-44s %8.3f s\n" "tar --sparse -cf - | cat" "$t_tar_sparse"
printf "%-44s %8.3f s  ratio %s (target <= 1.5)\n" "agent, sparse file" \
  "$t_agent_sparse" "$(ratio "$t_agent_sparse" "$t_tar_sparse")"
echo "peak memory (max RSS of the master and its agent, as time reports it):"
echo "  tree with LZ1: ${peak} KiB; sparse file: ${peak_sparse} KiB"
