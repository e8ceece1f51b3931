#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <functional>

namespace vexlor {

// A list model fed whole snapshots. Each new snapshot is compared with the rows held by key: rows that
// are gone are removed, new ones inserted, reordered ones moved, and only rows whose value changed get
// dataChanged, so a view of thousands of rows redraws just what changed.
class SnapshotListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : count(); }
    virtual int count() const = 0;

Q_SIGNALS:
    void countChanged();

protected:
    // Brings `rows` to `next` with the fewest model signals. Keys need not be unique: repeats are told
    // apart by their occurrence.
    template <typename T, typename KeyOf, typename Same>
    void applySnapshot(QList<T> &rows, const QList<T> &next, KeyOf keyOf, Same same) {
        const int before = int(rows.size());
        const QStringList nextKeys = occurrenceKeys(next, keyOf);
        QStringList keys = occurrenceKeys(rows, keyOf);

        // 1. Remove what is gone, in runs from the end so the indexes ahead stay valid.
        const QSet<QString> wanted(nextKeys.begin(), nextKeys.end());
        for (int last = int(keys.size()) - 1; last >= 0;) {
            if (wanted.contains(keys[last])) {
                --last;
                continue;
            }
            int first = last;
            while (first > 0 && !wanted.contains(keys[first - 1])) --first;
            beginRemoveRows({}, first, last);
            rows.remove(first, last - first + 1);
            keys.remove(first, last - first + 1);
            endRemoveRows();
            last = first - 1;
        }

        // 2. Walk the new order: keep, move up or insert; then compare the value.
        for (int i = 0; i < int(next.size()); ++i) {
            if (i < int(keys.size()) && keys[i] == nextKeys[i]) {
                if (!same(rows[i], next[i])) {
                    rows[i] = next[i];
                    Q_EMIT dataChanged(index(i), index(i));
                }
                continue;
            }
            const int from = int(keys.indexOf(nextKeys[i], i + 1));
            if (from >= 0) {
                beginMoveRows({}, from, from, {}, i);
                rows.move(from, i);
                keys.move(from, i);
                endMoveRows();
                if (!same(rows[i], next[i])) {
                    rows[i] = next[i];
                    Q_EMIT dataChanged(index(i), index(i));
                }
            } else {
                beginInsertRows({}, i, i);
                rows.insert(i, next[i]);
                keys.insert(i, nextKeys[i]);
                endInsertRows();
            }
        }
        if (int(rows.size()) != before) Q_EMIT countChanged();
    }

private:
    template <typename T, typename KeyOf>
    static QStringList occurrenceKeys(const QList<T> &list, KeyOf keyOf) {
        QStringList keys;
        keys.reserve(list.size());
        QHash<QString, int> seen;
        for (const T &item : list) {
            const QString key = keyOf(item);
            const int n = seen[key]++;
            keys.append(n == 0 ? key : key + QLatin1Char('#') + QString::number(n));
        }
        return keys;
    }
};

} // namespace vexlor
