// icon_sizes ICO OUT_DIR SIZE...: writes OUT_DIR/<n>x<n>/apps/orvane.png for each
// size, taking the image of that size from the icon file where it has one and
// scaling down the largest otherwise, so the menu icons come from the one icon.
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <cstdio>
#include <map>

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fputs("usage: icon_sizes ICO OUT_DIR SIZE...\n", stderr);
        return 2;
    }
    QCoreApplication app(argc, argv); // finds the image plugins
    const QString ico = QString::fromLocal8Bit(argv[1]);
    const QDir out(QString::fromLocal8Bit(argv[2]));

    QImageReader reader(ico, "ico");
    std::map<int, QImage> by_size; // square images only
    for (int i = 0; i < reader.imageCount(); ++i) {
        if (!reader.jumpToImage(i)) break;
        const QImage image = reader.read();
        if (!image.isNull() && image.width() == image.height()) by_size[image.width()] = image;
    }
    if (by_size.empty()) {
        std::fprintf(stderr, "icon_sizes: no square image in %s: %s\n", argv[1],
                     qPrintable(reader.errorString()));
        return 1;
    }
    const QImage &largest = by_size.rbegin()->second;
    for (int i = 3; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || size <= 0) {
            std::fprintf(stderr, "icon_sizes: bad size %s\n", argv[i]);
            return 2;
        }
        const auto exact = by_size.find(size);
        const QImage image = exact != by_size.end()
                                 ? exact->second
                                 : largest.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        const QString folder = QString("%1x%1/apps").arg(size);
        const QString file = out.filePath(folder + "/orvane.png");
        if (!out.mkpath(folder) || !image.convertToFormat(QImage::Format_ARGB32).save(file, "png")) {
            std::fprintf(stderr, "icon_sizes: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
