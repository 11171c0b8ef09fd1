// The product mark: three white parts on a badge filled with the brand gradient.
export function Logo({ size = 40 }: { size?: number }) {
  return (
    <svg className="logo" width={size} height={size} viewBox="0 0 40 40" role="img" aria-label="Orvane">
      <defs>
        <linearGradient id="ov-brand" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="var(--brand-1)" />
          <stop offset="0.5" stopColor="var(--brand-2)" />
          <stop offset="1" stopColor="var(--brand-3)" />
        </linearGradient>
      </defs>
      <rect width="40" height="40" rx="10" fill="url(#ov-brand)" />
      <path d="M20 7 L33 14 L20 21 L7 14 Z" fill="#fff" opacity="1" />
      <path d="M7 19.5 L20 26.5 L33 19.5 L33 22.5 L20 29.5 L7 22.5 Z" fill="#fff" opacity="0.82" />
      <path d="M7 25 L20 32 L33 25 L33 28 L20 35 L7 28 Z" fill="#fff" opacity="0.64" />
    </svg>
  );
}
