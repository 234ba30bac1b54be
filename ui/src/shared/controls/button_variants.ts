import { cva, type VariantProps } from 'class-variance-authority'

export const buttonVariants = cva(
  'inline-flex items-center justify-center gap-1.5 whitespace-nowrap rounded-[var(--radius)] font-medium transition-colors ' +
    'focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-[var(--ring)] disabled:pointer-events-none disabled:opacity-40 ' +
    "[&_svg:not([class*='size-'])]:size-4 [&_svg]:shrink-0",
  {
    variants: {
      variant: {
        default: 'border border-[var(--border)] bg-[var(--card)] text-[var(--foreground)] hover:bg-[var(--muted)]',
        deck: 'border border-[var(--border)] bg-[var(--well)] text-[var(--foreground)] hover:bg-[var(--muted)]',
        primary: 'bg-[var(--primary)] text-[var(--primary-foreground)] hover:opacity-90',
        destructive: 'bg-[var(--destructive)] text-[var(--foreground)] hover:opacity-90',
        danger: 'border border-[var(--destructive)] text-[var(--destructive)] hover:bg-[var(--destructive)] hover:text-[var(--foreground)]',
        ghost: 'text-[var(--foreground)] hover:bg-[var(--muted)]',
        link: 'text-[var(--primary)] underline-offset-4 hover:underline',
      },
      size: {
        default: 'h-7 px-3 text-[12px]',
        sm: 'h-6 px-2 text-[11px]',
        lg: 'h-9 px-4 text-[13px]',
        icon: 'size-7',
      },
    },
    defaultVariants: { variant: 'default', size: 'default' },
  },
)

export type ButtonVariants = VariantProps<typeof buttonVariants>
