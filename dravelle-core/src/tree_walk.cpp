#include "tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "dirents.h"
#include "protection.h"

namespace dravelle {
namespace {

using dirents::kDirFlags;

// Folders held open at once by one walk. Ordinary trees stay well within it;
// deeper ones give up their shallowest open folders and reopen them through
// ".." on the way back, so a walk needs no more descriptors than this however
// deep it goes, and still works when fewer are free (EMFILE).
constexpr std::size_t kMaxHeld = 24;
constexpr std::size_t kBatch = 32 * 1024;
constexpr std::size_t kMaxHeldNotes = 60;  // as many as DENIED keeps

enum class Find : unsigned char { none, git, key };

const char* find_text(Find f) { return f == Find::git ? "git repository" : "signing key"; }

bool permission_refused(int err) { return err == EACCES || err == EPERM; }

FileTime mtime_of(const struct stat& st) { return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

void keep_newest(std::optional<FileTime>& into, const std::optional<FileTime>& t) {
  if (t && (!into || *t > *into)) into = t;
}

// Whether `rel` (relative to the folder open at `dirfd`) leads somewhere, links followed.
bool leads_somewhere(int dirfd, const char* rel) {
  struct stat st;
  return ::fstatat(dirfd, rel, &st, 0) == 0;
}

std::string last_component(const fs::path& p) {
  std::string last;
  for (const auto& c : p)
    if (!c.empty() && c != ".") last = c.native();
  return last;
}

// One folder on the way down. Its listing is read in batches into `recs`, its
// own copy, so a deep chain costs only the records each level really holds.
struct Frame {
  int fd = -1;           // -1 once given up to keep descriptors bounded
  std::string name;      // its name in its parent (empty for the root)
  std::vector<char> recs;
  std::size_t pos = 0;   // next record in `recs`
  bool listed = false;   // the rest of the listing is all in `recs`
  bool searchable = false;
  // Identity, read when the descriptor is given up, to check the reopened one.
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
  std::optional<FileTime> own;     // its own time, once read
  bool age = false;                // its entries count against the budget
  std::optional<FileTime> newest;  // newest time its counted entries gave
  int pdepth = -1;                 // precious depth left here; < 0 when not searched
  bool git = false;                // holds a ".git" entry that leads somewhere
  Find find = Find::none;          // first find among its entries, in listing order
};

class Walker {
 public:
  Walker(const fs::path& root, const WalkWants& w)
      : root_(root), size_(w.size), budget_(w.budget), pdepth_(w.precious_depth), cancel_(w.cancel), settled_cb_(w.settled) {
    go_ = !settled_cb_;
  }

  ~Walker() {
    for (std::size_t k = 0; k < top_; ++k)
      if (frames_[k].fd >= 0) ::close(frames_[k].fd);
  }

  TreeFacts run() {
    struct stat st;
    if (::fstatat(AT_FDCWD, root_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (size_ && permission_refused(errno)) note_path(root_);
      settle_with(std::nullopt);
      return finish();
    }
    const FileTime own = mtime_of(st);
    if (!S_ISDIR(st.st_mode)) {
      if (S_ISREG(st.st_mode)) {
        if (size_) out_.bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
        if (pdepth_ >= 0 && key_file_name(last_component(root_))) root_find_ = Find::key;
      }
      settle_with(own);
      return finish();
    }
    if (pdepth_ >= 0 && last_component(root_) == ".git") root_find_ = Find::git;
    const bool age = budget_ && *budget_ > 0;
    if (budget_ && !age) {
      settle_with(own);
      if (stop_ || (!size_ && pdepth_ < 0)) return finish();
    }
    if (!size_ && !age && pdepth_ < 0) return finish();
    const int fd = ::open(root_.c_str(), kDirFlags);
    if (fd < 0) {
      if (size_ && permission_refused(errno)) note_path(root_);
      if (pdepth_ >= 0 && root_find_ == Find::none && leads_somewhere(AT_FDCWD, (root_ / ".git").c_str()))
        root_find_ = Find::git;
      if (!settled_) settle_with(own);
      return finish();
    }
    Frame& f = push(fd, "");
    f.own = own;
    f.age = age;
    f.pdepth = pdepth_;
    loop();
    return finish();
  }

 private:
  void loop() {
    while (top_ > 0 && !stop_) {
      const std::size_t i = top_ - 1;
      const dirents::Record* d = next(frames_[i]);
      if (!d) {
        pop();
        continue;
      }
      entry(i, d->d_name, d->d_type);
    }
  }

  // The next record of the folder's listing (not "." or ".."), or null at its end.
  const dirents::Record* next(Frame& f) {
    for (;;) {
      if (f.pos >= f.recs.size()) {
        if (f.listed) return nullptr;
        const long n = dirents::read_batch(f.fd, scratch_.get(), kBatch);
        if (n <= 0) {  // end, or the rest cannot be read
          f.listed = true;
          f.recs.clear();
          f.pos = 0;
          return nullptr;
        }
        f.recs.assign(scratch_.get(), scratch_.get() + n);
        f.pos = 0;
      }
      const auto* d = dirents::at(f.recs.data(), static_cast<long>(f.pos));
      f.pos += d->d_reclen;
      if (!dirents::dot_or_dotdot(d->d_name)) return d;
    }
  }

  void entry(std::size_t i, const char* name, unsigned char type) {
    if (go_ && cancel_ && cancel_->load(std::memory_order_relaxed)) {
      stop_ = true;
      return;
    }
    // While the budget lasts every entry met is counted (it runs out only
    // with the walk settling, after which nothing counts).
    const bool counted = frames_[i].age && !settled_;
    if (counted) --*budget_;
    if (frames_[i].pdepth >= 0 && std::strcmp(name, ".git") == 0 && !frames_[i].git)
      frames_[i].git = leads_somewhere(frames_[i].fd, ".git");

    std::optional<FileTime> t;
    if (type == DT_DIR && wants_inside(i, counted)) {
      const int fd = open_child(i, name);
      if (fd >= 0) {
        frames_[i].searchable = true;
        enter(i, fd, name, counted, std::nullopt);
        return;
      }
      if (errno != ENOTDIR && errno != ELOOP) {  // else replaced meanwhile: look again
        unopened_folder(i, name, counted, std::nullopt);
        return;
      }
    } else if (!counted && frames_[i].searchable && type != DT_REG && type != DT_UNKNOWN && type != DT_DIR) {
      return;  // links and special files hold no blocks and no precious content
    }
    struct stat st;
    if (::fstatat(frames_[i].fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (size_ && permission_refused(errno)) note(i, name);
      if (counted) counted_done();
      return;
    }
    Frame& f = frames_[i];
    f.searchable = true;
    if (counted) t = mtime_of(st);
    if (S_ISREG(st.st_mode)) {
      if (size_) out_.bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
      if (f.pdepth > 0 && f.find == Find::none && key_file_name(name)) f.find = Find::key;
    } else if (S_ISDIR(st.st_mode) && wants_inside(i, counted)) {
      const int fd = open_child(i, name);
      if (fd >= 0) {
        enter(i, fd, name, counted, t);
        return;
      }
      unopened_folder(i, name, counted, t);
      return;
    }
    if (counted) {
      keep_newest(frames_[i].newest, t);
      counted_done();
    }
  }

  // Whether a folder entry of frame `i` has to be listed.
  bool wants_inside(std::size_t i, bool counted) const {
    return size_ || (counted && *budget_ > 0) || frames_[i].pdepth > 0;
  }

  // A folder entry that could not be opened (errno still tells why).
  void unopened_folder(std::size_t i, const char* name, bool counted, std::optional<FileTime> t) {
    if (size_ && permission_refused(errno)) note(i, name);
    Frame& f = frames_[i];
    if (f.pdepth > 0 && f.find == Find::none) {
      // Not listable: its ".git" entry may still be reachable.
      std::string rel = name;
      rel += "/.git";
      if (leads_somewhere(f.fd, rel.c_str())) f.find = Find::git;
    }
    if (!counted) return;
    if (!t) {
      struct stat st;
      if (::fstatat(f.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) t = mtime_of(st);
    }
    keep_newest(f.newest, t);
    counted_done();
  }

  // Goes down into the folder `name` of frame `i`, open at `fd`.
  void enter(std::size_t i, int fd, const char* name, bool counted, std::optional<FileTime> own) {
    const int pdepth = frames_[i].pdepth >= 0 ? frames_[i].pdepth - 1 : -1;
    const bool age = counted && *budget_ > 0;
    Frame& c = push(fd, name);
    c.own = own;
    c.age = age;
    c.pdepth = pdepth;
    if (counted && !age) {
      // The budget's last unit: the folder counts with its own time, unlisted.
      keep_newest(frames_[i].newest, own_time(top_ - 1));
      counted_done();
    }
  }

  // After a counted entry has given its time: the budget may be spent.
  void counted_done() {
    if (*budget_ == 0 && !settled_) settle_with(fold());
  }

  // The newest time as it stands: every counted folder still open gives the
  // newest of its counted entries, or its own time when none gave one.
  std::optional<FileTime> fold() {
    std::optional<FileTime> acc;
    for (std::size_t k = top_; k-- > 0;) {
      if (!frames_[k].age) continue;
      std::optional<FileTime> cand = frames_[k].newest;
      keep_newest(cand, acc);
      acc = cand ? cand : own_time(k);
    }
    return acc;
  }

  std::optional<FileTime> own_time(std::size_t k) {
    Frame& f = frames_[k];
    if (!f.own && f.fd >= 0) {
      struct stat st;
      if (::fstat(f.fd, &st) == 0) f.own = mtime_of(st);
    }
    return f.own;
  }

  void settle_with(const std::optional<FileTime>& t) {
    settled_ = true;
    for (std::size_t k = 0; k < top_; ++k) frames_[k].age = false;
    if (!budget_) return;
    out_.newest = t;
    if (settled_cb_) {
      go_ = settled_cb_(t);
      if (!go_) {
        stop_ = true;
        return;
      }
      for (const auto& p : held_notes_) note_denied(p);
      held_notes_.clear();
    } else if (!size_ && pdepth_ < 0) {
      stop_ = true;  // nothing else asked for
    }
  }

  void pop() {
    const std::size_t ci = top_ - 1;
    Frame& c = frames_[ci];
    std::optional<FileTime> r;
    if (c.age) r = c.newest ? c.newest : own_time(ci);
    Find found = Find::none;
    if (c.pdepth >= 0) found = c.git ? Find::git : c.find;
    if (ci == 0) {
      if (root_find_ == Find::none) root_find_ = found;
      ::close(c.fd);
      c.fd = -1;
      top_ = 0;
      low_ = 0;
      if (c.age && !settled_) settle_with(r);
      return;
    }
    const std::size_t pi = ci - 1;
    if (frames_[pi].fd < 0 && !reopen(pi, c.fd)) {
      stop_ = true;  // the tree changed under the walk: what is left cannot be reached
      ::close(c.fd);
      c.fd = -1;
      --top_;
      return;
    }
    ::close(c.fd);
    c.fd = -1;
    --top_;
    if (low_ > pi) low_ = pi;
    Frame& f = frames_[pi];
    if (found != Find::none && f.pdepth > 0 && f.find == Find::none) f.find = found;
    if (c.age && !settled_) {
      keep_newest(f.newest, r);
      counted_done();
    }
  }

  Frame& push(int fd, const char* name) {
    if (top_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[top_++];
    f.fd = fd;
    f.name = name;
    f.recs.clear();
    f.pos = 0;
    f.listed = false;
    f.searchable = false;
    f.known = false;
    f.own.reset();
    f.age = false;
    f.newest.reset();
    f.pdepth = -1;
    f.git = false;
    f.find = Find::none;
    return f;
  }

  // Opens the folder `name` of frame `i` (the top one), first giving up the
  // shallowest open folder when the walk holds its share already, and again
  // when the process runs out of descriptors.
  int open_child(std::size_t i, const char* name) {
    if (top_ - low_ >= kMaxHeld) give_up_shallowest();
    for (;;) {
      const int fd = ::openat(frames_[i].fd, name, kDirFlags);
      if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !give_up_shallowest()) return fd;
    }
  }

  // Closes the shallowest folder still open (never the current one), keeping
  // the rest of its listing and its identity. False when there is none.
  bool give_up_shallowest() {
    if (low_ + 1 >= top_) return false;
    Frame& f = frames_[low_];
    f.recs.erase(f.recs.begin(), f.recs.begin() + static_cast<std::ptrdiff_t>(f.pos));
    f.pos = 0;
    while (!f.listed) {
      const long n = dirents::read_batch(f.fd, scratch_.get(), kBatch);
      if (n <= 0) {
        f.listed = true;
        break;
      }
      f.recs.insert(f.recs.end(), scratch_.get(), scratch_.get() + n);
    }
    struct stat st;
    if (::fstat(f.fd, &st) == 0) {
      f.dev = st.st_dev;
      f.ino = st.st_ino;
      f.known = true;
      if (!f.own) f.own = mtime_of(st);
    }
    ::close(f.fd);
    f.fd = -1;
    ++low_;
    return true;
  }

  // Opens frame `pi` again as the parent of the folder open at `child_fd`;
  // false when that is no longer the same folder.
  bool reopen(std::size_t pi, int child_fd) {
    Frame& f = frames_[pi];
    if (!f.known) return false;
    const int fd = ::openat(child_fd, "..", kDirFlags);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
      ::close(fd);
      return false;
    }
    f.fd = fd;
    return true;
  }

  void note(std::size_t i, const char* name) {
    fs::path p = root_;
    for (std::size_t k = 1; k <= i; ++k) p /= frames_[k].name;
    p /= name;
    note_path(p);
  }

  void note_path(const fs::path& p) {
    if (go_) {
      note_denied(p);
    } else if (held_notes_.size() < kMaxHeldNotes) {
      held_notes_.push_back(p);
    }
  }

  TreeFacts finish() {
    if (pdepth_ >= 0 && root_find_ != Find::none) out_.precious = find_text(root_find_);
    out_.stopped = stop_;
    return std::move(out_);
  }

  const fs::path& root_;
  const bool size_;
  std::uint32_t* const budget_;
  const int pdepth_;
  const std::atomic<bool>* const cancel_;
  const std::function<bool(const std::optional<FileTime>&)>& settled_cb_;
  bool go_ = true;        // sizing is certain: note refusals, heed cancel
  bool settled_ = false;  // the newest time is known
  bool stop_ = false;
  Find root_find_ = Find::none;
  std::vector<Frame> frames_;  // reused; [0, top_) is the way down
  std::size_t top_ = 0;
  std::size_t low_ = 0;  // frames [low_, top_) hold their descriptors
  std::unique_ptr<char[]> scratch_{new char[kBatch]};
  std::vector<fs::path> held_notes_;
  TreeFacts out_;
};

}  // namespace

TreeFacts walk_tree(const fs::path& path, const WalkWants& wants) {
  Walker w(path, wants);
  return w.run();
}

}  // namespace dravelle
