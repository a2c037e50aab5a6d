import icon from './assets/icon.png';

const ICON_SIZES = { md: 40, sm: 28 };

export default function BrandMark({ size = 'md', className = '' }) {
  const side = ICON_SIZES[size] ?? ICON_SIZES.md;
  const classes = className ? `brand-mark ${className}` : 'brand-mark';
  return (
    <div className={classes}>
      <img className="brand-mark__icon" src={icon} alt="" width={side} height={side} />
      <span className="brand-mark__text">Tolvaranix</span>
      <span className="brand-mark__host">Host</span>
    </div>
  );
}
