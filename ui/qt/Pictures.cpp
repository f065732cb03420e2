#include "ui/qt/Pictures.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace kx::qt {
namespace {

const QColor kBody(0x2f, 0x5d, 0x8a);
const QColor kBodyDark(0x1f, 0x41, 0x63);
const QColor kMetal(0xb8, 0xbf, 0xc7);
const QColor kPort(0x55, 0x5b, 0x63);
const QColor kRemove(0xd9, 0x53, 0x2c);
const QColor kInsert(0x2e, 0x9d, 0x4f);

// A token lying horizontally: body from x0 to x0 + length, connector to its right.
void DrawToken(QPainter& p, qreal x0, qreal cy, qreal length, qreal height) {
  const qreal connector = height * 0.9;
  // Connector (metal plug) with two contacts.
  p.setPen(Qt::NoPen);
  p.setBrush(kMetal);
  p.drawRect(QRectF(x0 + length, cy - height * 0.32, connector, height * 0.64));
  p.setBrush(kPort);
  p.drawRect(QRectF(x0 + length + connector * 0.35, cy - height * 0.2, connector * 0.2, height * 0.14));
  p.drawRect(QRectF(x0 + length + connector * 0.35, cy + height * 0.06, connector * 0.2, height * 0.14));
  // Body with a key-ring hole and a light.
  QPainterPath body;
  body.addRoundedRect(QRectF(x0, cy - height / 2, length, height), height * 0.28, height * 0.28);
  QPainterPath hole;
  hole.addEllipse(QPointF(x0 + height * 0.38, cy), height * 0.13, height * 0.13);
  p.setBrush(kBody);
  p.drawPath(body.subtracted(hole));
  p.setBrush(kBodyDark);
  p.drawRect(QRectF(x0 + length - height * 0.22, cy - height / 2, height * 0.22, height));
  p.setBrush(QColor(0x7c, 0xe0, 0x8a));
  p.drawEllipse(QPointF(x0 + length * 0.62, cy), height * 0.09, height * 0.09);
}

void DrawArrow(QPainter& p, QPointF from, QPointF to, const QColor& color, qreal width) {
  p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
  const QPointF d = to - from;
  const qreal sign = d.x() >= 0 ? 1.0 : -1.0;
  const QPointF shaftEnd = to - QPointF(sign * width * 1.6, 0);
  p.drawLine(from, shaftEnd);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  QPolygonF head;
  head << to << QPointF(to.x() - sign * width * 2.6, to.y() - width * 1.6)
       << QPointF(to.x() - sign * width * 2.6, to.y() + width * 1.6);
  p.drawPolygon(head);
}

}  // namespace

QIcon StatusBarButtonImage() {
  QIcon icon;
  for (const int size : {16, 22, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.translate(s / 2, s / 2);
    p.rotate(-45);
    p.translate(-s / 2, -s / 2);
    DrawToken(p, s * 0.08, s / 2, s * 0.62, s * 0.34);
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QPixmap ReplugPicture(bool insert, int size) {
  const qreal w = size * 1.6;
  const qreal h = size;
  QPixmap pixmap(static_cast<int>(w), static_cast<int>(h));
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);

  // The computer's side: a port in a panel on the right.
  const qreal panelX = w * 0.80;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xdd, 0xe1, 0xe6));
  p.drawRoundedRect(QRectF(panelX, h * 0.12, w * 0.18, h * 0.76), h * 0.05, h * 0.05);
  p.setBrush(kPort);
  p.drawRect(QRectF(panelX + w * 0.015, h * 0.5 - h * 0.09, w * 0.06, h * 0.18));

  const qreal height = h * 0.30;
  const qreal length = w * 0.36;
  const qreal cy = h * 0.5;
  // Plugged in the token's connector sits in the port; out, it stands well off to the left.
  const qreal pluggedX = panelX + w * 0.015 - length;
  const qreal outX = w * 0.06;
  DrawToken(p, insert ? outX : pluggedX, cy, length, height);
  const qreal arrowY = h * 0.16;
  if (insert) {
    DrawArrow(p, QPointF(w * 0.16, arrowY), QPointF(w * 0.62, arrowY), kInsert, h * 0.045);
  } else {
    DrawArrow(p, QPointF(w * 0.62, arrowY), QPointF(w * 0.16, arrowY), kRemove, h * 0.045);
  }
  p.end();
  return pixmap;
}

}  // namespace kx::qt
