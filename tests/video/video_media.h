/*
 * Makes short clips with ffmpeg, serves them through nginx and reads saved files back with
 * ffprobe, so video tests need no outside site. VideoMedia::start() builds the whole folder first
 * and starts the server last; a url() is of use only after it has returned true. BinFolder and
 * PathOverride work as a pair to control which programs a test can find: fill the folder first,
 * then switch PATH to it. Generated files and stub programs live in temporary folders that go away
 * with their objects.
 */
#pragma once

// Tiny media made by ffmpeg at test time, served by our nginx on 127.0.0.1.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/support/nginx_server.h"

namespace orvane::test {

// Runs a program to its end; false (with `error` set) unless it exits 0.
inline bool run_program(const QString &program, const QStringList &args, QString *error, int ms = 60000) {
    QProcess p;
    // ffmpeg reports problems on stderr; merging the channels puts that text into the single
    // readAll() used for the error.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // The order matters: a failed start or a timeout ends the test at the first condition, and the
    // exit code means something only after a normal exit.
    if (!p.waitForFinished(ms) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error) *error = program + " " + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAll());
        // Needed for the timeout case, where the program is still running; the short wait lets it
        // end before the QProcess is destroyed.
        p.kill();
        p.waitForFinished(1000);
        return false;
    }
    return true;
}

// ffprobe even while a test has PATH without it.
inline QString ffprobe_program() {
    const QString found = QStandardPaths::findExecutable("ffprobe");
    // Given a folder list, findExecutable searches only those folders and ignores PATH. The result
    // is empty if ffprobe is in neither place.
    return found.isEmpty() ? QStandardPaths::findExecutable("ffprobe", {"/usr/local/bin", "/usr/bin"}) : found;
}

// Stream kinds of a media file as ffprobe sees them, e.g. "audio,video" or "audio".
inline QString stream_kinds(const QString &file) {
    QProcess p;
    p.start(ffprobe_program(), {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file});
    // The result is not checked: a probe that fails prints no streams, the answer is an empty
    // string and the caller's comparison fails.
    p.waitForFinished(20000);
    QStringList kinds = QString::fromLatin1(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    for (QString &k : kinds)
        k = k.trimmed();
    // Sorting makes the answer independent of stream order: "video" then "audio" becomes
    // "audio,video". Two audio tracks count once.
    kinds.sort();
    kinds.removeDuplicates();
    return kinds.join(',');
}
inline QString audio_codec(const QString &file) {
    QProcess p;
    // Looks at the first audio stream only; a file without one gives an empty string.
    p.start(ffprobe_program(), {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name", "-of",
                        "csv=p=0", file});
    p.waitForFinished(20000);
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
}

// Members are destroyed in reverse order, so nginx goes before the folder it serves. After a
// failed start(), error holds the reason.
struct VideoMedia {
    QTemporaryDir root;
    NginxServer nginx;
    QString error;

    QString docroot() const { return root.filePath("www"); }
    QString file(const QString &path) const { return QDir(docroot()).filePath(path); }
    QString url(const QString &path) const { return nginx.url(path); }

    // clip.mp4 (2 s, video and audio, 10 frames a second, a key frame each half second),
    // hls/ (4 segments), hls-missing/ (its third segment gone), dash/ (separate video
    // and audio), page.html (a <video> tag), long-title.html, long.m4a (10 minutes of
    // audio, slow to convert); names containing "slow" trickle out at 8 KB/s.
    bool start() {
        const QString www = docroot();
        // All folders are made up front because the copies below do not create missing ones;
        // mkpath also makes www itself.
        QDir().mkpath(www + "/hls");
        QDir().mkpath(www + "/dash");
        QDir().mkpath(www + "/hls-missing");
        QDir().mkpath(www + "/slow");
        const QString ff = "ffmpeg";
        // With -y ffmpeg overwrites without asking, so it can't stop at a question nobody answers.
        const QStringList quiet{"-hide_banner", "-loglevel", "error", "-y"};
        // 2 s at 10 frames a second are 20 frames. A fixed interval of 5, with scene-cut detection
        // off, puts key frames at 0, 5, 10 and 15, where the segments below have to be cut.
        if (!run_program(ff,
                         quiet + QStringList{"-f",
                                             "lavfi",
                                             "-i",
                                             "testsrc=size=160x120:rate=10:duration=2",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "sine=frequency=440:duration=2",
                                             "-c:v",
                                             "libx264",
                                             "-g",
                                             "5",
                                             "-keyint_min",
                                             "5",
                                             "-sc_threshold",
                                             "0",
                                             "-pix_fmt",
                                             "yuv420p",
                                             "-c:a",
                                             "aac",
                                             "-b:a",
                                             "64k",
                                             "-shortest",
                                             file("clip.mp4")},
                         &error))
            return false;
        // Copied streams can be cut only at key frames, so the 0.5 s segments depend on the
        // spacing above: 2 / 0.5 = 4 files, seg000.ts to seg003.ts.
        if (!run_program(ff,
                         quiet + QStringList{"-i", file("clip.mp4"), "-c", "copy", "-f", "hls", "-hls_time",
                                             "0.5", "-hls_list_size", "0", "-hls_segment_filename",
                                             file("hls/seg%03d.ts"), file("hls/index.m3u8")},
                         &error))
            return false;
        if (!run_program(ff,
                         quiet + QStringList{"-i", file("clip.mp4"), "-map", "0:v", "-map", "0:a", "-c",
                                             "copy", "-f", "dash", "-seg_duration", "0.5", "-use_template",
                                             "1", "-use_timeline", "0", file("dash/manifest.mpd")},
                         &error))
            return false;
        for (const QString &name : QDir(file("hls")).entryList(QDir::Files))
            if (name != "seg002.ts") QFile::copy(file("hls/" + name), file("hls-missing/" + name));
        QFile::copy(file("clip.mp4"), file("slow/clip.mp4"));
        // Looping 299 more times gives 300 plays of 2 s, 600 s in all. Copying instead of encoding
        // keeps this quick to make.
        if (!run_program(ff,
                         quiet + QStringList{"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a",
                                             "aac", "-b:a", "32k", file("short.m4a")},
                         &error) ||
            !run_program(ff,
                         quiet + QStringList{"-stream_loop", "299", "-i", file("short.m4a"), "-c", "copy",
                                             file("long.m4a")},
                         &error))
            return false;
        write_page("page.html", "Page Title");
        // This character takes two bytes in UTF-8, so the title far exceeds the 255 bytes Linux
        // file systems commonly allow for a name.
        write_page("long-title.html", QString(300, QChar(0xE9))); // 600 bytes of title
        // The pattern matches anywhere in the path, so slow/clip.mp4 is held back while the
        // identical clip.mp4 goes out at full speed.
        if (!nginx.start(www,
                         "types { text/html html; video/mp4 mp4; audio/mp4 m4a; "
                         "application/vnd.apple.mpegurl m3u8; video/mp2t ts; application/dash+xml mpd; }\n"
                         "      if ($uri ~ slow) { set $limit_rate 8k; }")) {
            error = nginx.error();
            return false;
        }
        return true;
    }

    void write_page(const QString &name, const QString &title) const {
        QFile page(file(name));
        page.open(QIODevice::WriteOnly);
        // The title goes in unescaped, so it must not contain markup. The relative video address
        // finds clip.mp4 next to the page.
        page.write(("<html><head><meta charset=\"utf-8\"><title>" + title +
                    "</title></head><body><video src=\"clip.mp4\"></video></body></html>")
                       .toUtf8());
    }
};

// A folder to put first on PATH, holding links to the programs given, and
// shell scripts written into it.
struct BinFolder {
    QTemporaryDir dir;
    QString path() const { return dir.path(); }
    bool link(const QString &program) {
        // Searches the current PATH, so call this before a PathOverride hides the real programs.
        // False means not found, or the link could not be made.
        const QString target = QStandardPaths::findExecutable(program);
        return !target.isEmpty() && QFile::link(target, dir.filePath(program));
    }
    bool script(const QString &name, const QByteArray &body) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly)) return false;
        f.write("#!/bin/sh\n" + body + "\n");
        f.close();
        // A newly written file is not executable, and without this bit the script could not be
        // started by name.
        return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

// Sets PATH for its lifetime.
struct PathOverride {
    // Member initializers run before the constructor body, so this still captures the old value.
    QByteArray saved = qgetenv("PATH");
    // Replaces PATH completely instead of adding to it; a program not in the given folder can no
    // longer be found by name.
    explicit PathOverride(const QString &path) { qputenv("PATH", path.toUtf8()); }
    ~PathOverride() { qputenv("PATH", saved); }
};

} // namespace orvane::test
