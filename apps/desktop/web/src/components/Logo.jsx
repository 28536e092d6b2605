// The product's wordmarks: "v" + mark + "sel" (letters replaced by the mark), and the mark alone.
const MARK_COLOR = '#8b5cf6';
const TEXT_STYLE = { fontFamily: "'Space Grotesk', sans-serif", fontWeight: 300 };

const SIZES = {
  sm: { width: 100, height: 28, font: 26 },
  md: { width: 140, height: 36, font: 32 },
  lg: { width: 180, height: 45, font: 36 },
};

function Mark({ dx, dy, ring, dot, shaft, teethWidth, teeth, strokeWidth }) {
  return (
    <g transform={`translate(${dx} ${dy})`}>
      <circle cx={ring.cx} cy={ring.cy} r={ring.r} stroke={MARK_COLOR} strokeWidth={strokeWidth} fill="none" />
      <circle cx={ring.cx} cy={ring.cy} r={dot} fill={MARK_COLOR} />
      <rect x={shaft.x} y={shaft.y} width={shaft.width} height={shaft.height} fill={MARK_COLOR} />
      {teeth.map(([x, y, h]) => (
        <rect key={x} x={x} y={y} width={teethWidth} height={h} fill={MARK_COLOR} />
      ))}
    </g>
  );
}

const SMALL_TEETH = [
  [28, 2, 10],
  [34, 5, 7],
  [40, 3, 9],
  [46, 5, 7],
  [52, 2, 10],
];

export function Logo({ size = 'md', showText = true }) {
  const s = SIZES[size] ?? SIZES.md;
  if (!showText) {
    return (
      <svg width={s.height} height={s.height} viewBox="0 0 40 40" fill="none" aria-hidden="true">
        <Mark
          dx={4}
          dy={6}
          ring={{ cx: 12, cy: 14, r: 10 }}
          strokeWidth={2}
          dot={4}
          shaft={{ x: 22, y: 12, width: 10, height: 4 }}
          teethWidth={3}
          teeth={[]}
        />
      </svg>
    );
  }
  return (
    <svg width={s.width} height={s.height} viewBox="0 0 200 40" fill="none" role="img" aria-label="Vorsel">
      <text x={0} y={30} fontSize={s.font} fill="#fafafa" style={TEXT_STYLE}>v</text>
      <Mark
        dx={14}
        dy={6}
        ring={{ cx: 12, cy: 14, r: 10 }}
        strokeWidth={2}
        dot={4}
        shaft={{ x: 22, y: 12, width: 32, height: 4 }}
        teethWidth={3}
        teeth={SMALL_TEETH}
      />
      <text x={74} y={30} fontSize={s.font} fill="#fafafa" style={TEXT_STYLE}>sel</text>
    </svg>
  );
}

export function OnboardingLogo() {
  return (
    <svg width={180} height={45} viewBox="0 0 280 60" fill="none" role="img" aria-label="Vorsel">
      <text x={0} y={44} fontSize={36} fill="#fafafa" style={TEXT_STYLE}>v</text>
      <Mark
        dx={18}
        dy={10}
        ring={{ cx: 16, cy: 18, r: 14 }}
        strokeWidth={2.5}
        dot={5.5}
        shaft={{ x: 30, y: 15.5, width: 44, height: 5 }}
        teethWidth={4}
        teeth={[
          [38, 2, 13.5],
          [46, 7, 8.5],
          [54, 4, 11.5],
          [62, 7, 8.5],
          [70, 2, 13.5],
        ]}
      />
      <text x={100} y={44} fontSize={36} fill="#fafafa" style={TEXT_STYLE}>sel</text>
    </svg>
  );
}
